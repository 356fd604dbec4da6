// Reduces any HTML (a paste from a web page or a word processor, or the whole
// document) to plain blocks with a few inline elements.
//
// The HTML is parsed by DOMParser into a document of its own, which runs no
// script and loads no image, and everything written out is rebuilt from a
// short list of attributes: event handlers, styles other than the alignment,
// and script addresses never come through.

const KEPT_INLINE = new Set(['a', 'strong', 'b', 'em', 'i', 'u', 'strike', 's', 'code', 'mark', 'hr', 'br', 'img'])
const VOID = new Set(['hr', 'br', 'img'])
// Elements whose text is not text of the document.
const SKIPPED = new Set(['script', 'style', 'template', 'noscript', 'head', 'title', 'meta', 'link', 'iframe', 'object', 'embed'])

// Table cells: a table gives one block, and its cells' texts stay words
// apart in it ("<td>а</td><td>б</td>" is "а б", not "аб").
const CELLS = new Set(['td', 'th', 'caption'])

const escapeText = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;')
const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;')

// Addresses that would run code when followed or loaded.
export function isScriptAddress(url) {
  // Browsers ignore control characters and white space inside a scheme.
  const compact = String(url ?? '').replace(/[\u0000-\u0020\u007f-\u009f]/g, '').toLowerCase()
  return /^(javascript|vbscript|data:text\/html|data:image\/svg)/.test(compact) || compact.startsWith('data:application')
}

export function parseDetached(html) {
  return new DOMParser().parseFromString(`<body>${html ?? ''}</body>`, 'text/html').body
}

function keptAttributes(el) {
  const tag = el.tagName.toLowerCase()
  const out = []
  const align = el.style?.textAlign
  if (tag === 'img') {
    for (const name of ['src', 'alt', 'width', 'height']) {
      const v = el.getAttribute(name)
      if (v === null) continue
      if (name === 'src' && isScriptAddress(v)) continue
      out.push([name, v])
    }
  } else if (tag === 'a') {
    for (const name of ['href', 'target']) {
      const v = el.getAttribute(name)
      if (v === null) continue
      if (name === 'href' && isScriptAddress(v)) continue
      out.push([name, v])
    }
  }
  if (align) out.push(['style', `text-align: ${align.trim()}`])
  return out.map(([n, v]) => ` ${n}="${escapeAttr(v)}"`).join('')
}

// An inline element written again from what may stay of it.
function inlineHtml(el) {
  const tag = el.tagName.toLowerCase()
  if (VOID.has(tag)) return `<${tag}${keptAttributes(el)}>`
  return `<${tag}${keptAttributes(el)}>${contentHtml(el)}</${tag}>`
}

function contentHtml(el) {
  let s = ''
  for (const c of el.childNodes) {
    if (c.nodeType === 3) s += escapeText(c.data)
    else if (c.nodeType === 1) {
      const tag = c.tagName.toLowerCase()
      if (SKIPPED.has(tag)) continue
      s += KEPT_INLINE.has(tag) ? inlineHtml(c) : contentHtml(c)
    }
  }
  return s
}

function fontSizePx(el) {
  const own = /(\d+(?:\.\d+)?)px/.exec(el.style?.fontSize ?? '')
  if (own) return Number(own[1])
  for (const d of el.querySelectorAll('[style]')) {
    if (d.style.fontSize) {
      const m = /(\d+(?:\.\d+)?)px/.exec(d.style.fontSize)
      return m ? Number(m[1]) : 16
    }
  }
  return 16
}

function reduce(el) {
  const tag = el.tagName.toLowerCase()
  if (SKIPPED.has(tag)) return ''
  if (VOID.has(tag)) return inlineHtml(el)
  let plain = ''
  const kept = []
  const walk = (node) => {
    for (const c of node.childNodes) {
      if (c.nodeType === 3) plain += c.data
      else if (c.nodeType === 1) {
        const t = c.tagName.toLowerCase()
        if (SKIPPED.has(t)) continue
        if (KEPT_INLINE.has(t)) kept.push({ at: plain.length, html: inlineHtml(c) })
        else {
          const endsInWord = kept.at(-1)?.at === plain.length || /\S$/.test(plain)
          if (CELLS.has(t) && endsInWord) plain += ' '
          walk(c)
        }
      }
    }
  }
  walk(el)
  // Trailing white space goes, but not the spaces between kept elements:
  // "a <b>b</b> <i>c</i>" must not become "a<b>b</b><i>c</i>".
  const lastPlace = kept.length ? kept.at(-1).at : 0
  plain = plain.slice(0, Math.max(plain.trimEnd().length, lastPlace))
  if (plain.trim() === '' && kept.length === 0) return ''

  // The heading test looks at the whole text, bold parts included, so a bold
  // sentence with its final period stays a paragraph.
  const whole = el.textContent.trim()
  let block
  if (/^h[1-6]$/.test(tag)) block = tag
  else if (el.querySelector('strong, b') && whole.length < 100 && !/[.!?]$/.test(whole)) {
    const px = fontSizePx(el)
    block = px >= 24 ? 'h1' : px >= 20 ? 'h2' : px >= 18 ? 'h3' : 'h2'
  } else if (['ul', 'ol', 'li', 'blockquote'].includes(tag)) block = tag
  else block = 'p'

  let content = ''
  let last = 0
  for (const k of kept) {
    const at = Math.min(k.at, plain.length)
    content += escapeText(plain.slice(last, at)) + k.html
    last = Math.max(last, at)
  }
  content += escapeText(plain.slice(last))
  return `<${block}${keptAttributes(el)}>${content}</${block}>`
}

export function simplifyHtml(html) {
  const body = parseDetached(html)
  let out = ''
  for (const node of body.childNodes) {
    if (node.nodeType === 3) {
      if (node.data.trim() !== '') out += `<p>${escapeText(node.data.trim())}</p>`
    } else if (node.nodeType === 1) out += reduce(node)
  }
  return out
}

// White space between blocks goes; white space between two inline elements
// is a word space and stays ("<b>a</b> <i>b</i>" is two words).
const BLOCK_TAG = '(?:p|h[1-6]|ul|ol|li|blockquote|div|hr)'
export function compactWhitespace(html) {
  return html
    .replace(/\s+/g, ' ')
    .replace(new RegExp(`(<\\/?${BLOCK_TAG}\\b[^>]*>) (?=<)`, 'gi'), '$1')
    .replace(new RegExp(`(>) (?=<\\/?${BLOCK_TAG}\\b)`, 'gi'), '$1')
    .trim()
}

// What a paste and the "clear formatting" button use.
export function simplifyAndCompact(html) {
  return compactWhitespace(simplifyHtml(html))
}
