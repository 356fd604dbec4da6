// Markdown to editor HTML. Deliberately small: headings, rules, fenced code,
// quotations, lists, images and paragraphs, with the inline forms of
// inline.js. What it cannot express it keeps as text, never as live HTML.
import { IMAGE, escapeAttr, escapeHtml, freeBase, inlineToHtml, protectEscapes, safeImgTag } from './inline.js'

const BLOCK_TAG = /^<(p|div|h[1-6]|ul|ol|li|blockquote|pre|table|hr|figure|section|article)[\s>]/

// A text that already is HTML (a markdown tab whose content is editor HTML).
export function looksLikeHtml(text) {
  return BLOCK_TAG.test(String(text ?? '').replace(/^\s+/, '').slice(0, 200).toLowerCase())
}

// The index of the line that closes the front matter of a text's lines
// (a first line "---", key or list lines, a closing "---"), or -1 when the
// text has none.
export function frontMatterEnd(lines) {
  if (lines.length === 0 || lines[0].trim() !== '---') return -1
  let keys = 0
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i]
    const t = line.trim()
    if (t === '') continue
    if (t === '---') return keys > 0 ? i : -1
    if (/^[A-Za-z_][\w .-]*:/.test(line) || /^\s*-\s/.test(line)) keys++
    else return -1
  }
  return -1
}

// The editor does not show the front matter; the tab keeps it aside and a
// save puts it back (markdownFrame in frame.js).
function stripFrontMatter(text) {
  const lines = text.split('\n')
  const end = frontMatterEnd(lines)
  return end < 0 ? text : lines.slice(end + 1).join('\n').trim()
}

export function markdownToHtml(markdown) {
  let text = String(markdown ?? '')
  if (looksLikeHtml(text)) return text
  text = text.replace(/\r\n?/g, '\n')
  text = stripFrontMatter(text)

  // Fenced code first, so that nothing inside it is read as markdown. The
  // placeholder stands alone as a block even when the fence touches text.
  const base = freeBase(text)
  const F = String.fromCharCode(base + 0x81)
  const fences = []
  {
    const lines = text.split('\n')
    const out = []
    for (let i = 0; i < lines.length; i++) {
      if (lines[i].startsWith('```')) {
        let end = i + 1
        while (end < lines.length && !/^```[ \t]*$/.test(lines[end])) end++
        if (end < lines.length) {
          const lang = lines[i].slice(3).trim().split(/\s+/)[0] || ''
          fences.push({ lang, code: lines.slice(i + 1, end).join('\n') })
          out.push('', `${F}${fences.length - 1}${F}`, '')
          i = end
          continue
        }
      }
      out.push(lines[i])
    }
    text = out.join('\n')
  }

  text = protectEscapes(text, base)
  const inline = (s) => inlineToHtml(s, base)

  const blocks = text
    .split(/\n{2,}/)
    .map((b) => b.trim())
    .filter(Boolean)
  return blocks.map((block) => readBlock(block, { inline, fences, F, base })).join('\n\n')
}

function readBlock(block, ctx) {
  const { inline, fences, F } = ctx
  let m = /^(#{1,6})\s+([\s\S]*)$/.exec(block)
  if (m) return `<h${m[1].length}>${inline(m[2].trim())}</h${m[1].length}>`
  // Rules: "---" as the editor writes it; other spellings ("***", "* * *",
  // "___") are scene separators whose spelling is kept for the way back.
  if (/^([-*_])( *\1){2,} *$/.test(block)) {
    return block === '---' ? '<hr />' : `<hr data-marker="${escapeAttr(block)}" />`
  }
  m = new RegExp(`^${F}(\\d+)${F}$`).exec(block)
  if (m) {
    const { lang, code } = fences[Number(m[1])]
    const cls = lang ? ` class="language-${escapeAttr(lang)}"` : ''
    return `<pre><code${cls}>${escapeHtml(code)}</code></pre>`
  }
  if (block.startsWith('>')) {
    const body = block
      .split('\n')
      .map((l) => l.replace(/^>\s?/, ''))
      .join('\n')
    // Paragraphs of a quotation stay paragraphs.
    const paras = body
      .split(/\n\s*\n/)
      .map((p) => p.trim())
      .filter(Boolean)
    return `<blockquote>${paras.map((p) => `<p>${inline(p)}</p>`).join('')}</blockquote>`
  }
  if (block.split('\n').some((l) => /^\s*([-*+]|\d+\.)\s/.test(l))) return readList(block, inline)
  return readParagraphs(block, ctx)
}

const IMG_TAG_G = /<img\b[^<>]*>/gi

function readParagraphs(block, { inline, base }) {
  const out = []
  let gathered = []
  const flush = () => {
    if (gathered.length) out.push(`<p>${inline(gathered.join(' '))}</p>`)
    gathered = []
  }
  const imageRe = new RegExp(`${IMAGE.source}|${IMG_TAG_G.source}`, 'gi')
  const literal = (s) => s.replace(/[\ue000-\uf8ff]/g, (c) => {
    const code = c.charCodeAt(0) - base
    return code >= 0 && code < 0x80 ? String.fromCharCode(code) : c
  })
  for (const line of block.split('\n')) {
    imageRe.lastIndex = 0
    if (!imageRe.test(line)) {
      gathered.push(line)
      continue
    }
    flush()
    imageRe.lastIndex = 0
    let last = 0
    let m
    const piece = (s) => {
      const t = s.trim()
      if (t) out.push(`<p>${inline(t)}</p>`)
    }
    while ((m = imageRe.exec(line))) {
      piece(line.slice(last, m.index))
      if (m[0].startsWith('!')) {
        out.push(`<img src="${escapeAttr(literal(m[2]))}" alt="${escapeAttr(literal(m[1]))}" />`)
      } else out.push(safeImgTag(literal(m[0])))
      last = m.index + m[0].length
    }
    piece(line.slice(last))
  }
  flush()
  return out.join('')
}

function readList(block, inline) {
  const pieces = []
  let open = [] // innermost last
  const newList = (kind, indent) => ({ kind, indent, items: [] })
  for (const line of block.split('\n')) {
    const m = /^([ \t]*)([-*+]|\d+\.)[ \t]+(\S.*)$/.exec(line)
    const indentOf = (ws) => [...ws].reduce((n, c) => n + (c === '\t' ? 2 : 1), 0)
    if (!m) {
      const indent = indentOf(/^[ \t]*/.exec(line)[0])
      const top = open.at(-1)
      if (top && indent > 0 && indent >= top.indent && line.trim() !== '') {
        const item = top.items.at(-1)
        if (item) item.lines.push(inline(line.trim()))
        else top.items.push({ text: '', lines: [inline(line.trim())], children: [] })
      } else {
        open = []
        // Text between lists stays a paragraph rather than loose markup.
        if (line.trim() !== '') pieces.push(`<p>${inline(line.trim())}</p>`)
      }
      continue
    }
    const indent = indentOf(m[1])
    const kind = /\d/.test(m[2]) ? 'ol' : 'ul'
    while (open.length && open.at(-1).indent > indent) open.pop()
    let top = open.at(-1)
    if (!top || indent > top.indent) {
      const list = newList(kind, indent)
      if (top) {
        if (!top.items.length) top.items.push({ text: '', lines: [], children: [] })
        top.items.at(-1).children.push(list)
      } else pieces.push(list)
      open.push(list)
      top = list
    } else if (top.kind !== kind) {
      open.pop()
      const list = newList(kind, indent)
      pieces.push(list)
      open.push(list)
      top = list
    }
    top.items.push({ text: inline(m[3]), lines: [], children: [] })
  }
  const render = (list) =>
    `<${list.kind}>${list.items
      .map((it) => `<li>${it.text}${it.lines.map((l) => `<p>${l}</p>`).join('')}${it.children.map(render).join('')}</li>`)
      .join('')}</${list.kind}>`
  return pieces.map((p) => (typeof p === 'string' ? p : render(p))).join('')
}
