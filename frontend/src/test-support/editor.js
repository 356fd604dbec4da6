// Headless editors for tests, with typing that goes through the same path as
// a keyboard: each character is offered to the input rules first
// (handleTextInput) and inserted as plain text only when no rule took it.
import { Editor } from '@tiptap/core'
import StarterKit from '@tiptap/starter-kit'

export function makeEditor(extensions = [], content = '<p></p>', { starterKit = {} } = {}) {
  return new Editor({ extensions: [StarterKit.configure(starterKit), ...extensions], content })
}

export function typeText(editor, text) {
  const { view } = editor
  for (const ch of text) {
    const { from, to } = view.state.selection
    const handled = view.someProp('handleTextInput', (f) => f(view, from, to, ch))
    if (!handled) view.dispatch(view.state.tr.insertText(ch, from, to))
  }
}

export function pressKey(editor, key) {
  const { view } = editor
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
  const handled = view.someProp('handleKeyDown', (f) => f(view, event))
  return !!handled
}

// Texts of the document's text blocks, in order.
export function blockTexts(editor) {
  const texts = []
  editor.state.doc.descendants((node) => {
    if (node.isTextblock) {
      texts.push(node.textContent)
      return false
    }
    return true
  })
  return texts
}
