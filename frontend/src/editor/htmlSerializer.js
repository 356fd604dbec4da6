// The editor's HTML of a document, kept per top-level block. Document nodes
// never change in place, and an edit makes new nodes only along the path to
// what it changed, so a block that is the same object as before has the same
// HTML: after a keystroke only the paragraph typed in is serialised again,
// however long the document.
//
// Each top-level block goes on a line of its own. Version comparisons,
// server histories and the store's deltas all work on lines, so a chapter
// written as one line would show any edit as the whole chapter changed. The
// line feeds stand between blocks, where the HTML parser drops white space:
// the editor reads the text back as the same document, and files written
// before as one line open as they were. The content of a code block is never
// touched; only the gaps between top-level blocks get a line feed.
import { DOMSerializer } from '@tiptap/pm/model'

export const BLOCK_SEPARATOR = '\n'

export function createHtmlSerializer(schema) {
  const serializer = DOMSerializer.fromSchema(schema)
  const scratch = document.implementation.createHTMLDocument()
  const container = scratch.createElement('div')
  const blocks = new WeakMap() // block node -> its HTML

  function blockHtml(node) {
    let html = blocks.get(node)
    if (html === undefined) {
      container.replaceChildren(serializer.serializeNode(node))
      html = container.innerHTML
      blocks.set(node, html)
    }
    return html
  }

  function htmlOf(doc) {
    const parts = []
    doc.forEach((node) => parts.push(blockHtml(node)))
    return parts.join(BLOCK_SEPARATOR)
  }

  // Serialises blocks not yet known while `more()` allows; true when every
  // block of the document is known. Lets idle time do the first, whole-
  // document serialisation before a report needs it.
  htmlOf.warm = (doc, more) => {
    for (let i = 0; i < doc.childCount; i++) {
      if (!more()) return false
      blockHtml(doc.child(i))
    }
    return true
  }

  return htmlOf
}
