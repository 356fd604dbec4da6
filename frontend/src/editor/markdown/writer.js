// HTML to markdown. Two writers: the editor's, for the document on screen,
// and the page's, for tabs that are not on screen and for converting HTML
// files. They differ in empty paragraphs, code, quotations and lists.
//
// Text is escaped only where the reader would take it for markup; each block
// is read back at once, and a block that does not come back as it was is
// written again with every mark escaped.
import { escapeAttr, escapeInline, escapeInlineAll, escapeLineStart } from './inline.js'
import { markdownToHtml } from './reader.js'

const EDITOR = 'editor'
const PAGE = 'page'

export function parseHtml(html) {
  // DOMParser builds an inert document: no script runs and no image loads.
  return new DOMParser().parseFromString(`<body>${html ?? ''}</body>`, 'text/html').body
}

export function editorHtmlToMarkdown(html) {
  return write(html, EDITOR)
}

export function pageHtmlToMarkdown(html) {
  return write(html, PAGE)
}

function write(html, variant) {
  const body = parseHtml(html)
  let out = ''
  for (const node of body.childNodes) out += writeTopLevel(node, variant)
  return out.trim().replace(/\n{3,}/g, '\n\n')
}

const CHECKED = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'ul', 'ol', 'li'])

function writeTopLevel(node, variant) {
  const careful = convert(node, { variant, all: false })
  if (node.nodeType !== 1 || !CHECKED.has(tagOf(node))) return careful
  if (canon([node]) === canon(parseHtml(markdownToHtml(careful)).childNodes)) return careful
  return convert(node, { variant, all: true })
}

const tagOf = (el) => el.tagName.toLowerCase()

function children(el, ctx) {
  let s = ''
  for (const c of el.childNodes) s += convert(c, ctx)
  return s
}

// Escapes the starts of lines of a paragraph-like block.
function guardLines(text, ctx, { firstLine = true } = {}) {
  return text
    .split('\n')
    .map((line, i) => (i === 0 && !firstLine ? line : escapeLineStart(line, { wholeBlock: i === 0 || ctx.all })))
    .map((line) => (ctx.all && /^([-*_])( *\1){2,} *$/.test(line) ? `\\${line}` : line))
    .join('\n')
}

function convert(node, ctx) {
  if (node.nodeType === 3) {
    if (ctx.raw) return node.data
    return ctx.all ? escapeInlineAll(node.data) : escapeInline(node.data)
  }
  if (node.nodeType !== 1) return ''
  const el = node
  const tag = tagOf(el)
  const page = ctx.variant === PAGE
  switch (tag) {
    case 'h1':
    case 'h2':
    case 'h3':
    case 'h4':
    case 'h5':
    case 'h6':
      return `${'#'.repeat(Number(tag[1]))} ${children(el, ctx)}\n\n`
    case 'p': {
      const inner = children(el, ctx)
      if (inner.trim() === '') return page ? '\n\n' : '&nbsp;\n\n'
      return `${guardLines(inner, ctx)}\n\n`
    }
    case 'br':
      return '\n'
    case 'strong':
    case 'b':
      return `**${children(el, ctx)}**`
    case 'em':
    case 'i':
      return `*${children(el, ctx)}*`
    case 's':
    case 'strike':
    case 'del':
      return `~~${children(el, ctx)}~~`
    case 'code':
      return `\`${children(el, { ...ctx, raw: true })}\``
    case 'pre': {
      const code = el.querySelector('code')
      const lang = /(?:^|\s)language-(\S+)/.exec(code?.className ?? '')?.[1] ?? ''
      const text = el.textContent
      return `\`\`\`${lang}\n${page ? text : text.replace(/\n$/, '')}\n\`\`\`\n\n`
    }
    case 'blockquote': {
      const inner = children(el, ctx)
      if (page) return `${inner.split('\n').map((l) => `> ${l}`).join('\n')}\n\n`
      const lines = inner.replace(/\n+$/, '').split('\n')
      return `${lines.map((l) => (l.trim() === '' ? '>' : `> ${l}`)).join('\n')}\n\n`
    }
    case 'a':
      return `[${children(el, ctx)}](${linkAddress(el.getAttribute('href') ?? '')})`
    case 'img':
      return writeImage(el)
    case 'ul':
    case 'ol':
      if (page) return writePageList(el, tag, ctx)
      return `${writeEditorList(el, tag, ctx)}\n\n`
    case 'li':
      return page ? `${children(el, ctx)}\n` : `${children(el, ctx).trim()}\n`
    case 'hr': {
      const marker = el.getAttribute('data-marker') ?? ''
      return `${!page && /^([-*_])( *\1){2,} *$/.test(marker) ? marker : '---'}\n\n`
    }
    case 'script':
    case 'style':
      return ''
    default:
      return children(el, ctx)
  }
}

// A link address the reader takes back whole: white space and unbalanced
// parentheses are percent-encoded, which leaves the address the same.
function linkAddress(href) {
  if (/^[^()\s]*(?:\([^()\s]*\)[^()\s]*)*$/.test(href)) return href
  return href.replace(/[\s()]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`)
}

function writeImage(el) {
  const src = el.getAttribute('src') ?? ''
  const alt = el.getAttribute('alt')
  const width = el.getAttribute('width')
  const align = el.getAttribute('data-align') || el.style?.textAlign || ''
  const sized = width != null || (align !== '' && align !== 'center')
  // A markdown image cannot hold "]" in its text or an odd address.
  const plain = !/[\]\n]/.test(alt ?? '') && /^[^()\s]*(?:\([^()\s]*\)[^()\s]*)*$/.test(src)
  if (!sized && plain) return `![${alt ?? ''}](${src})\n\n`
  let tag = `<img src="${escapeAttr(src)}"`
  if (alt != null) tag += ` alt="${escapeAttr(alt)}"`
  if (width != null) tag += ` width="${escapeAttr(width)}"`
  if (align !== '' && align !== 'center') tag += ` data-align="${escapeAttr(align)}" style="text-align: ${escapeAttr(align)}"`
  return `${tag} />\n\n`
}

function writeEditorList(list, kind, ctx) {
  let counter = 1
  const items = []
  for (const li of list.children) {
    if (tagOf(li) !== 'li') continue
    let text = ''
    const nested = []
    for (const c of li.childNodes) {
      if (c.nodeType === 1 && ['ul', 'ol'].includes(tagOf(c))) nested.push(writeEditorList(c, tagOf(c), ctx))
      else text += convert(c, ctx)
    }
    const lines = text
      .replace(/\n{2,}/g, '\n')
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '')
    const marker = kind === 'ol' ? `${counter++}. ` : '- '
    const pad = ' '.repeat(marker.length)
    let item = lines.length ? marker + lines[0] : marker.trimEnd()
    for (const l of lines.slice(1)) item += `\n${pad}${escapeLineStart(l)}`
    for (const n of nested) item += `\n${n.split('\n').map((l) => pad + l).join('\n')}`
    items.push(item)
  }
  return items.join('\n')
}

function writePageList(list, kind, ctx) {
  let counter = 1
  const lines = children(list, ctx)
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => {
      if (kind === 'ul') return /^[-*] /.test(l) ? l : `- ${l}`
      return /^\d+\.\s/.test(l) ? l : `${counter++}. ${l}`
    })
  return `${lines.join('\n')}\n\n`
}

// A comparable form of HTML as far as markdown can carry it: which text,
// in which blocks, with which inline marks, links and images.
export function canon(nodes) {
  const walk = (n) => {
    if (n.nodeType === 3) return n.data.replace(/[ \t\n\r\f]+/g, ' ')
    if (n.nodeType !== 1) return ''
    const tag = { b: 'strong', i: 'em', strike: 's', del: 's' }[tagOf(n)] ?? tagOf(n)
    const inner = () => [...n.childNodes].map(walk).join('')
    switch (tag) {
      case 'br':
        return ' '
      case 'strong':
      case 'em':
      case 's':
      case 'code':
        return `<${tag}>${inner()}</${tag}>`
      case 'a':
        return `<a ${n.getAttribute('href') ?? ''}>${inner()}</a>`
      case 'img':
        return `<img ${n.getAttribute('src') ?? ''}|${n.getAttribute('alt') ?? ''}>`
      case 'pre':
        return `<pre>${n.textContent}</pre>`
      case 'p':
        return `¶${inner()}¶`
      case 'hr':
        return '<hr>'
      case 'h1':
      case 'h2':
      case 'h3':
      case 'h4':
      case 'h5':
      case 'h6':
      case 'li':
      case 'ul':
      case 'ol':
      case 'blockquote':
        return `<${tag}>${inner()}</${tag}>`
      default:
        return inner()
    }
  }
  return [...nodes]
    .map(walk)
    .join('')
    .replace(/\u00a0/g, ' ')
    .replace(/\s*(¶|<\/?(?:h\d|li|ul|ol|blockquote|pre|hr)>)\s*/g, '$1')
    .replace(/¶+/g, '¶')
    .replace(/(<(?:li|blockquote)>)¶|¶(<\/(?:li|blockquote)>)/g, '$1$2')
    .replace(/^¶|¶$/g, '')
}
