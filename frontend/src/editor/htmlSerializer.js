// The editor's HTML of a document, kept per top-level block. Document nodes
// never change in place, and an edit makes new nodes only along the path to
// what it changed, so a block that is the same object as before has the same
// HTML: after a keystroke only the paragraph typed in is serialised again,
// however long the document. The result equals the editor library's own
// getHTML(), which serialises the whole document every time.
import { DOMSerializer } from '@tiptap/pm/model'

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
    return parts.join('')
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
