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
