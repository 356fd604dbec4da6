import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { buildExtensions } from './extensions/index.js'
import { createHtmlSerializer } from './htmlSerializer.js'

let editor
afterEach(() => editor?.destroy())

// The serialiser keeps each block's HTML and reuses it while the block is
// unchanged; after any edit its result must still be the editor's own
// whole-document HTML.
describe('htmlSerializer', () => {
  const doc =
    '<h2>Глава</h2><p>Один <strong>два</strong> <em>три</em></p><ul><li><p>пункт</p></li></ul>' +
    '<blockquote><p>цитата</p></blockquote><p style="text-align: center">центр</p><hr>'
  it.each([
    ['nothing changed', () => {}],
    ['a letter typed in a paragraph', (e) => e.chain().setTextSelection(12).insertContent('ж').run()],
    ['a mark set over a word', (e) => e.chain().setTextSelection({ from: 8, to: 11 }).toggleBold().run()],
    ['a paragraph split', (e) => e.chain().setTextSelection(10).splitBlock().run()],
    ['a list item typed in', (e) => e.chain().setTextSelection(22).insertContent('!').run()],
    ['a block deleted', (e) => e.chain().setTextSelection({ from: 0, to: 8 }).deleteSelection().run()],
    ['the whole text replaced', (e) => e.commands.setContent('<p>новое</p>')],
  ])('%s', (_, edit) => {
    editor = new Editor({ content: doc, extensions: buildExtensions() })
    const htmlOf = createHtmlSerializer(editor.schema)
    expect(htmlOf(editor.state.doc)).toBe(editor.getHTML())
    edit(editor)
    expect(htmlOf(editor.state.doc)).toBe(editor.getHTML())
  })
})
