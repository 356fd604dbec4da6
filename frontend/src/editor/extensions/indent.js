// First-line indent of paragraphs and headings, in ch units.
import { Extension } from '@tiptap/core'

const TYPES = ['paragraph', 'heading']

export const Indent = Extension.create({
  name: 'indent',
  addGlobalAttributes() {
    return [
      {
        types: TYPES,
        attributes: {
          indent: {
            default: 0,
            parseHTML: (el) => {
              const m = /^(\d+(?:\.\d+)?)ch$/.exec(el.style.textIndent || '')
              return m ? Number(m[1]) : 0
            },
            renderHTML: (attrs) => (attrs.indent > 0 ? { style: `text-indent: ${attrs.indent}ch` } : {}),
          },
        },
      },
    ]
  },
  addCommands() {
    return {
      changeIndent:
        (delta) =>
        ({ tr, state, dispatch }) => {
          const { from, to } = state.selection
          let changed = false
          state.doc.nodesBetween(from, to, (node, pos) => {
            if (!TYPES.includes(node.type.name)) return
            const indent = Math.max(0, (node.attrs.indent || 0) + delta)
            if (indent === node.attrs.indent) return
            tr.setNodeMarkup(pos, undefined, { ...node.attrs, indent })
            changed = true
          })
          if (changed && dispatch) dispatch(tr)
          return changed
        },
    }
  },
})
