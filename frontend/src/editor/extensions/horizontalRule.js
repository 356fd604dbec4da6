// The editor's horizontal rule. A rule read from markdown remembers how it
// was spelt ("***", "* * *" for a scene break), so saving the file writes it
// back the same way.
import { Node } from '@tiptap/core'

export const HorizontalRule = Node.create({
  name: 'horizontalRule',
  group: 'block',
  atom: true,

  addOptions() {
    return { HTMLAttributes: { class: 'editor-hr' } }
  },

  addAttributes() {
    return {
      marker: {
        default: null,
        parseHTML: (el) => el.getAttribute('data-marker'),
        renderHTML: (attrs) => (attrs.marker ? { 'data-marker': attrs.marker } : {}),
      },
    }
  },

  parseHTML() {
    return [{ tag: 'hr' }]
  },

  renderHTML({ HTMLAttributes }) {
    return ['hr', { ...this.options.HTMLAttributes, ...HTMLAttributes }]
  },

  addCommands() {
    return {
      setHorizontalRule:
        () =>
        ({ tr, dispatch }) => {
          if (dispatch) {
            tr.replaceSelectionWith(this.type.create())
          }
          return true
        },
    }
  },
})

export default HorizontalRule
