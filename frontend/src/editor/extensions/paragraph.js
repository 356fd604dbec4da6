// The editor's paragraph, which also takes in the text blocks of HTML the
// editor has no node for. The editor keeps no tables: a table opened from a
// file (or set in from outside) is read as its cells' text, and the parser
// of the editor library unwraps elements it does not know into the text
// around them, so `<td>а</td><td>б</td>` became the one word "аб" and the
// next save wrote it so. Each cell (and a table's caption, a term of a
// definition list, a summary) that holds only text becomes a paragraph of
// its own instead; a cell holding blocks (paragraphs, lists, a nested table)
// gives those blocks, which already stand apart. Empty cells give nothing.
import { Paragraph as BaseParagraph } from '@tiptap/extension-paragraph'

const TEXT_BLOCKS = ['td', 'th', 'caption', 'dt', 'summary']

// Elements that make blocks of their own inside a cell.
const BLOCKS =
  'address, article, aside, blockquote, details, dd, div, dl, dt, fieldset, figcaption, figure, footer, form, ' +
  'h1, h2, h3, h4, h5, h6, header, hr, img, li, main, nav, ol, p, pre, section, table, ul'

const holdsOnlyText = (el) => !el.querySelector(BLOCKS) && el.textContent.trim() !== ''

export const Paragraph = BaseParagraph.extend({
  parseHTML() {
    return [
      ...(this.parent?.() ?? [{ tag: 'p' }]),
      ...TEXT_BLOCKS.map((tag) => ({ tag, getAttrs: (el) => (holdsOnlyText(el) ? null : false) })),
    ]
  },
})
