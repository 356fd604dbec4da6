// Images of editor HTML. The node keeps the attributes a document carries so
// that opening and saving it never drops a picture or its size.
import { Node, mergeAttributes } from '@tiptap/core'

const kept = ['src', 'alt', 'title', 'width', 'height', 'style', 'data-align']

export const EditorImage = Node.create({
  name: 'image',
  inline: true,
  group: 'inline',
  draggable: true,
  addOptions() {
    return { HTMLAttributes: { class: 'editor-image' } }
  },
  addAttributes() {
    return Object.fromEntries(
      kept.map((name) => [name, { default: null, parseHTML: (el) => el.getAttribute(name) }]),
    )
  },
  parseHTML() {
    return [{ tag: 'img[src]' }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['img', mergeAttributes(this.options.HTMLAttributes, HTMLAttributes)]
  },
})
