// Size of a document as the statistics dialog shows it.

// The document's plain text: blocks separated by two line feeds (none before
// the block that opens the document), a hard break as one line feed.
export function documentPlainText(doc) {
  let text = ''
  doc.descendants((node, pos) => {
    if (node.isBlock && pos !== 0) text += '\n\n'
    if (node.isText) text += node.text
    else if (node.type.name === 'hardBreak') text += '\n'
    return true
  })
  return text
}

export function textStatistics(text) {
  const trimmed = text.trim()
  return {
    charsWithSpaces: text.length,
    charsWithoutSpaces: text.replace(/\s/g, '').length,
    words: trimmed === '' ? 0 : trimmed.split(/\s+/).length,
  }
}

export const documentStatistics = (doc) => textStatistics(documentPlainText(doc))
