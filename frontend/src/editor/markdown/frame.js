// What a markdown file holds around the text the editor shows: the front
// matter at its top (the editor never sees it), its line-end style and the
// line ends after its last line. A tab keeps the frame of the file as it was
// read, and a save puts the frame back around the markdown the writers make,
// so the front matter stays byte for byte and the file keeps its line ends.
import { frontMatterEnd, looksLikeHtml } from './reader.js'

const LINE_END = /\r\n|\r|\n/

// The frame of a markdown file's text: { head, eol, tail }, or null for a
// text the reader keeps as it is (one that already is HTML).
export function markdownFrame(raw) {
  const text = String(raw ?? '')
  if (looksLikeHtml(text)) return null
  const eol = LINE_END.exec(text)?.[0] ?? '\n'
  // Lines and their ends alternate: line, end, line, end, ..., line.
  const parts = text.split(/(\r\n|\r|\n)/)
  const lines = parts.filter((_, i) => i % 2 === 0)
  let head = ''
  const end = frontMatterEnd(lines)
  if (end >= 0) {
    // The head runs through the closing line and the blank lines after it,
    // each with its own line end.
    let n = end + 1
    while (n < lines.length && lines[n].trim() === '') n++
    head = parts.slice(0, 2 * n).join('')
  }
  const rest = text.slice(head.length)
  const tail = rest.trim() === '' ? '' : (/(?:\r\n|\r|\n)+$/.exec(rest)?.[0] ?? '')
  return { head, eol, tail }
}

// The file's text for the markdown a writer made of the editor's content.
// Without a frame (a new file, a text that was HTML) the markdown as it is.
export function withMarkdownFrame(frame, markdown) {
  if (!frame) return markdown
  const body = frame.eol === '\n' ? markdown : markdown.replace(/\r\n|\r|\n/g, frame.eol)
  if (!body) return frame.head
  return frame.head + body + frame.tail
}
