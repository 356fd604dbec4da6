// First-line indent of paragraphs and headings, in characters (ch).
import { Extension } from '@tiptap/core'

const TYPES = ['paragraph', 'heading']

// The number of a text-indent, whatever its unit: "2em" -> 2, "" -> 0.
export function parseIndent(value) {
  const n = parseFloat(value ?? '')
  return Number.isFinite(n) ? n : 0
}

export const IndentAttribute = Extension.create({
  name: 'indent',

  addGlobalAttributes() {
    return [
      {
        types: TYPES,
        attributes: {
          indent: {
            default: 0,
            parseHTML: (el) => parseIndent(el.style?.textIndent),
            renderHTML: (attrs) => (attrs.indent > 0 ? { style: `text-indent: ${attrs.indent}ch` } : {}),
          },
        },
      },
    ]
  },

  addCommands() {
    return {
      // Changes the indent of every paragraph and heading in the selection,
      // never below 0.
      changeIndent:
        (delta) =>
        ({ state, tr, dispatch }) => {
          const { from, to } = state.selection
          let changed = false
          state.doc.nodesBetween(from, to, (node, pos) => {
            if (!TYPES.includes(node.type.name)) return
            const indent = Math.max(0, (Number(node.attrs.indent) || 0) + delta)
            if (indent === node.attrs.indent) return
            if (dispatch) tr.setNodeMarkup(pos, undefined, { ...node.attrs, indent })
            changed = true
          })
          return changed
        },
    }
  },
})

export default IndentAttribute
