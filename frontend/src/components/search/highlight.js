// Splits a snippet into plain and marked pieces: every case-insensitive
// occurrence of the query is marked. Works on code points, so letters
// outside the basic plane and letters whose lower case is longer never
// shift the marks. The pieces are rendered as text, never as markup.

function lowerEach(text) {
  return Array.from(text, (ch) => ch.toLowerCase())
}

export function highlightPieces(text, query) {
  const chars = Array.from(String(text ?? ''))
  const q = String(query ?? '').trim()
  if (!q || chars.length === 0) return chars.length ? [{ text: chars.join(''), mark: false }] : []
  const lower = lowerEach(chars.join(''))
  const needle = lowerEach(q)
  const pieces = []
  let plainStart = 0
  let i = 0
  while (i + needle.length <= lower.length) {
    let k = 0
    while (k < needle.length && lower[i + k] === needle[k]) k++
    if (k === needle.length) {
      if (i > plainStart) pieces.push({ text: chars.slice(plainStart, i).join(''), mark: false })
      pieces.push({ text: chars.slice(i, i + needle.length).join(''), mark: true })
      i += needle.length
      plainStart = i
    } else {
      i++
    }
  }
  if (plainStart < chars.length) pieces.push({ text: chars.slice(plainStart).join(''), mark: false })
  return pieces
}

// The server gives the snippet of a file without an extension as it is
// stored: that is the editor's HTML, so its tags are taken out here (a tag
// cut by the snippet's edges too) and its entities read, leaving the text
// the writer reads. Block tags part words, inline ones do not. A snippet
// with no tag in it (a plain text file) is left as it is.
const TAG = /<\/?[a-z][^<>]*>/gi
const BLOCK_TAG = /^<\/?(p|div|h[1-6]|li|ul|ol|blockquote|pre|br|hr|table|tr|td|th|figure|figcaption|section|article|img)[\s/>]/i

let scratch = null
function decodeEntities(text) {
  if (!text.includes('&')) return text
  scratch ??= document.implementation.createHTMLDocument('')
  scratch.body.innerHTML = text
  return scratch.body.textContent
}

export function snippetText(snippet) {
  let s = String(snippet ?? '')
  if (!/<\/?[a-z][^<>]*>/i.test(s)) return s
  const head = s.startsWith('...') ? '...' : ''
  const tail = s.endsWith('...') && s.length > 3 ? '...' : ''
  s = s.slice(head.length, s.length - tail.length)
  // The editor writes ">" in text as "&gt;", so a ">" before the first "<"
  // closes a tag the snippet began inside of; a "<" with no ">" after it
  // opens one it ends inside of; likewise an entity cut at the end.
  s = s.replace(/^[^<>]*>/, ' ').replace(/<[^<>]*$/, ' ').replace(/&[#a-z0-9]*$/i, '')
  s = s.replace(TAG, (tag) => (BLOCK_TAG.test(tag) ? ' ' : ''))
  s = decodeEntities(s).replace(/\s+/g, ' ').trim()
  return head + s + tail
}
