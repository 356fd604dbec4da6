// Block images of editor HTML with a width, a height and an alignment. The
// on-screen view with resize handles is added by resizableImageView.js, so
// that this node also works in editors without Vue (tests, conversions).
import { Node } from '@tiptap/core'

const ALIGNS = ['left', 'center', 'right', 'justify']

function styleValue(el, prop) {
  const v = el.style?.getPropertyValue(prop)
  return v ? v.trim() : ''
}

export function readAlign(el) {
  return styleValue(el, 'text-align') || el.getAttribute('data-align') || el.getAttribute('align') || 'center'
}

export const ResizableImage = Node.create({
  name: 'resizableImage',
  group: 'block',
  draggable: true,
  atom: true,

  addOptions() {
    return { allowBase64: true, HTMLAttributes: { class: 'editor-image' } }
  },

  addAttributes() {
    const plain = (name) => ({ default: null, parseHTML: (el) => el.getAttribute(name) })
    const sized = (name) => ({
      default: null,
      parseHTML: (el) => el.getAttribute(name) || styleValue(el, name) || null,
      renderHTML: (attrs) => (attrs[name] != null && attrs[name] !== '' ? { [name]: String(attrs[name]) } : {}),
    })
    return {
      src: plain('src'),
      alt: plain('alt'),
      title: plain('title'),
      width: sized('width'),
      height: sized('height'),
      align: {
        default: 'center',
        parseHTML: readAlign,
        renderHTML: (attrs) => ({ style: `text-align: ${attrs.align}`, 'data-align': attrs.align }),
      },
    }
  },

  parseHTML() {
    const allowBase64 = this.options.allowBase64
    return [
      {
        tag: 'img[src]',
        getAttrs: (el) => (allowBase64 || !el.getAttribute('src').startsWith('data:') ? null : false),
      },
    ]
  },

  renderHTML({ HTMLAttributes }) {
    return ['img', { ...this.options.HTMLAttributes, ...HTMLAttributes }]
  },

  addCommands() {
    return {
      setResizableImage:
        (attributes) =>
        ({ commands }) =>
          commands.insertContent({ type: this.name, attrs: attributes }),
      setImageAlign:
        (align) =>
        ({ state, tr, dispatch }) => {
          if (!ALIGNS.includes(align)) return false
          const { from, to } = state.selection
          let found = null
          state.doc.nodesBetween(from, to, (node, pos) => {
            if (found === null && node.type.name === this.name) found = { node, pos }
            return found === null
          })
          if (!found) return false
          if (dispatch) tr.setNodeMarkup(found.pos, undefined, { ...found.node.attrs, align })
          return true
        },
    }
  },
})

export default ResizableImage
