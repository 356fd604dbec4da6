// Text size of a selection as a percentage of the editor's base size (18 px),
// so that text keeps its proportions when the whole editor is scaled.
import { Mark } from '@tiptap/core'

export const BASE_FONT_PX = 18

// "36px" -> "200", "150%" -> "150"; other units are not read.
export function parseFontSize(value) {
  const m = /^\s*([\d.]+)\s*(px|%)\s*$/i.exec(value ?? '')
  if (!m || Number.isNaN(Number(m[1]))) return null
  return m[2].toLowerCase() === 'px' ? String((Number(m[1]) / BASE_FONT_PX) * 100) : String(Number(m[1]))
}

export const FontSizeMark = Mark.create({
  name: 'fontSize',

  addAttributes() {
    return { fontSize: { default: null } }
  },

  parseHTML() {
    return [
      {
        style: 'font-size',
        getAttrs: (value) => {
          const fontSize = parseFontSize(value)
          return fontSize === null ? false : { fontSize }
        },
      },
    ]
  },

  renderHTML({ HTMLAttributes }) {
    if (!HTMLAttributes.fontSize) return ['span', 0]
    return ['span', { style: `font-size: ${HTMLAttributes.fontSize}%` }, 0]
  },

  addCommands() {
    return {
      setFontSize:
        (value) =>
        ({ commands }) =>
          commands.setMark(this.name, { fontSize: String(value) }),
      unsetFontSize:
        () =>
        ({ commands }) =>
          commands.unsetMark(this.name),
    }
  },
})

export default FontSizeMark
