// Inline markdown: the reader's conversion of a line of text to HTML, and the
// writer's escaping of plain text so that the reader gives it back unchanged.
//
// A backslash before an ASCII punctuation mark makes the mark literal. The
// reader hides such marks (and code spans, links and image tags) behind
// private-use characters while the emphasis patterns run, so a pattern never
// fires on an escaped mark, inside code, or inside a link address.

export const PUNCT = '!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~'
const isPunct = (c) => c.length === 1 && PUNCT.includes(c)

// Picks a run of 256 private-use code points that the text does not use, so
// that placeholders can never be confused with the user's own characters:
// the first 128 stand for escaped marks, the next one marks tokens.
export function freeBase(text) {
  for (let base = 0xe000; base < 0xf800; base += 0x100) {
    let used = false
    for (const ch of text) {
      const c = ch.codePointAt(0)
      if (c >= base && c < base + 0x100) {
        used = true
        break
      }
    }
    if (!used) return base
  }
  return 0xe000
}

export const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
export const escapeAttr = (s) => escapeHtml(s).replace(/"/g, '&quot;')

const ENTITY = /^&(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/
const IMG_TAG = /^<img\b[^<>]*>/i
// A link address: no white space; parentheses only in balanced pairs.
const URL_SRC = '[^()\\s]*(?:\\([^()\\s]*\\)[^()\\s]*)*'
export const LINK = new RegExp(`\\[([^\\]]*)\\]\\((${URL_SRC})\\)`)
export const IMAGE = new RegExp(`!\\[([^\\]]*)\\]\\((${URL_SRC})\\)`)

// Emphasis, in the order the reader tries it. A `*` pair must hug its text
// (no white space just inside), so "2 * 3 * 4" stays arithmetic; an `_` pair
// must not touch a letter or digit outside, so snake_case_names stay names.
const W = '\\p{L}\\p{N}'
export const EMPHASIS = [
  { delim: '***', re: /\*\*\*(?=\S)([\s\S]+?)(?<=\S)\*\*\*/u, open: '<strong><em>', close: '</em></strong>' },
  { delim: '**', re: /\*\*(?=\S)([\s\S]+?)(?<=\S)\*\*/u, open: '<strong>', close: '</strong>' },
  { delim: '*', re: /\*(?=\S)([\s\S]+?)(?<=\S)\*/u, open: '<em>', close: '</em>' },
  { delim: '__', re: new RegExp(`(?<![${W}_])__(?=\\S)([\\s\\S]+?)(?<=\\S)__(?![${W}_])`, 'u'), open: '<strong>', close: '</strong>' },
  { delim: '_', re: new RegExp(`(?<![${W}_])_(?=[^\\s_])([\\s\\S]+?)(?<=[^\\s_])_(?![${W}_])`, 'u'), open: '<em>', close: '</em>' },
  { delim: '~~', re: /~~(?=\S)([\s\S]+?)(?<=\S)~~/u, open: '<s>', close: '</s>' },
]

// An HTML image tag found in markdown, rebuilt from the attributes an editor
// image has: whatever else it carried (event handlers above all) is dropped.
const IMG_KEPT = ['src', 'alt', 'title', 'width', 'height', 'data-align', 'style']
export function safeImgTag(tag) {
  const img = new DOMParser().parseFromString(tag, 'text/html').querySelector('img')
  if (!img) return escapeHtml(tag)
  const attrs = IMG_KEPT.filter((n) => img.hasAttribute(n)).map((n) => {
    let v = img.getAttribute(n)
    if (n === 'style') v = /text-align\s*:\s*([a-z]+)/i.exec(v) ? `text-align: ${/text-align\s*:\s*([a-z]+)/i.exec(v)[1]}` : ''
    return v === '' && n === 'style' ? '' : ` ${n}="${escapeAttr(v)}"`
  })
  return `<img${attrs.join('')} />`
}

// Hides backslash escapes: each escaped mark becomes one private-use
// character. `reveal` turns them back into the marks (for HTML) or into the
// backslash and the mark (inside code, where escapes do not count).
export function protectEscapes(text, base = freeBase(text)) {
  let out = ''
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (c === '\\' && i + 1 < text.length && isPunct(text[i + 1])) {
      out += String.fromCharCode(base + text.charCodeAt(i + 1))
      i++
    } else out += c
  }
  return out
}

const puaRange = (base) => new RegExp(`[\\u${base.toString(16)}-\\u${(base + 0x7f).toString(16)}]`, 'g')

function revealer(base, keepBackslash) {
  return (s) =>
    s.replace(puaRange(base), (c) => {
      const mark = String.fromCharCode(c.charCodeAt(0) - base)
      return keepBackslash ? `\\${mark}` : mark
    })
}

// Converts one run of markdown text (escapes already protected with `base`)
// to HTML. Tokens for finished pieces use the next private-use run.
export function inlineToHtml(text, base) {
  const tokens = []
  const T = String.fromCharCode(base + 0x80)
  const token = (html) => `${T}${tokens.push(html) - 1}${T}`
  const literal = revealer(base, false)
  const raw = revealer(base, true)

  let s = text
  // Code spans: their text is literal, escapes included.
  s = s.replace(/`([^`]+)`/g, (_, code) => token(`<code>${escapeHtml(raw(code))}</code>`))
  // Image tags written by the editor for sized or aligned images.
  s = s.replace(/<img\b[^<>]*>/gi, (tag) => token(safeImgTag(literal(tag))))
  // Links not preceded by "!": the label is converted, the address is not.
  s = s.replace(new RegExp(`(!?)${LINK.source}`, 'g'), (all, bang, label, url) =>
    bang ? all : token(`<a href="${escapeAttr(literal(url))}">${inlineToHtml(label, base)}</a>`),
  )
  // Everything left is text: <, > and a bare & are escaped; entities stay.
  s = s.replace(/[<>&]/g, (c, at) => {
    if (c === '&') return ENTITY.test(s.slice(at)) ? '&' : '&amp;'
    return c === '<' ? '&lt;' : '&gt;'
  })
  for (const { re, open, close } of EMPHASIS) {
    const g = new RegExp(re.source, 'gu')
    let prev
    do {
      prev = s
      s = s.replace(g, (_, inner) => open + inner + close)
    } while (s !== prev)
  }
  s = s.replace(puaRange(base), (c) => escapeHtml(String.fromCharCode(c.charCodeAt(0) - base)))
  const tokenRe = new RegExp(`${T}(\\d+)${T}`, 'g')
  for (let depth = 0; s.includes(T) && depth < 8; depth++) s = s.replace(tokenRe, (_, n) => tokens[Number(n)])
  return s
}

// The writer's side. Given plain text as it stands in the document, gives
// markdown that the reader turns back into exactly that text: marks are
// escaped only where the reader would otherwise take them as markup, so
// ordinary text (snake_case, "a < b", a lone *) is written as it is.
export function escapeInline(text) {
  const chars = [...text]
  const escaped = chars.map(() => false)
  // A backslash that would escape the next mark must be escaped itself.
  for (let i = 0; i < chars.length; i++) {
    if (chars[i] === '\\' && (i + 1 === chars.length || isPunct(chars[i + 1]))) escaped[i] = true
  }
  const base = freeBase(text)
  const view = () => chars.map((c, i) => (escaped[i] ? String.fromCharCode(base + c.charCodeAt(0)) : c)).join('')
  // Indices in `view()` equal indices in `chars` only for BMP text; map them.
  const unitToChar = () => {
    const map = []
    chars.forEach((c, i) => {
      for (let k = 0; k < c.length; k++) map.push(i)
    })
    return map
  }
  const map = unitToChar()
  for (let guard = 0; guard < chars.length + 1; guard++) {
    const hit = firstMarkup(view())
    if (!hit) break
    for (const at of hit) escaped[map[at]] = true
  }
  return chars.map((c, i) => (escaped[i] ? `\\${c}` : c)).join('')
}

// Escapes every mark the inline reader knows, for text where the careful
// escaping above was not enough (marks that pair across formatting).
export function escapeInlineAll(text) {
  return text.replace(/[\\`*_~[\]<&]/g, (c) => `\\${c}`)
}

// Where the reader would see markup in this text: the code units to escape,
// or null. Candidates are tried in the reader's own order.
function firstMarkup(s) {
  let m = /`[^`]+`/.exec(s)
  if (m) return [m.index, m.index + m[0].length - 1]
  m = /<img\b[^<>]*>/i.exec(s)
  if (m) return [m.index]
  m = LINK.exec(s)
  if (m) return [m.index]
  for (let i = s.indexOf('&'); i >= 0; i = s.indexOf('&', i + 1)) {
    if (ENTITY.test(s.slice(i))) return [i]
  }
  for (const { delim, re } of EMPHASIS) {
    m = re.exec(s)
    if (m) {
      const open = m.index
      const close = m.index + m[0].length - delim.length
      const at = []
      for (let k = 0; k < delim.length; k++) at.push(open + k, close + k)
      return at
    }
  }
  return null
}

// Line starts that the block reader would take for a heading, quotation,
// list item, rule or code fence. Gives the line with its first mark escaped.
export function escapeLineStart(line, { wholeBlock = false } = {}) {
  let m
  if ((m = /^(\s*)(#{1,6})(?=\s)/.exec(line))) return `${m[1]}\\${line.slice(m[1].length)}`
  if (/^>/.test(line)) return `\\${line}`
  if ((m = /^(\s*)([-*+])(?=\s)/.exec(line))) return `${m[1]}\\${line.slice(m[1].length)}`
  if ((m = /^(\s*\d+)\.(?=\s)/.exec(line))) return `${m[1]}\\${line.slice(m[1].length)}`
  if (/^```/.test(line)) return `\\${line}`
  if (wholeBlock && /^([-*_])( *\1){2,} *$/.test(line)) return `\\${line}`
  return line
}
