import { afterEach, describe, expect, it } from 'vitest'
import { Editor, getHTMLFromFragment } from '@tiptap/core'
import { Fragment } from '@tiptap/pm/model'
import { buildExtensions } from './extensions/index.js'
import { createHtmlSerializer } from './htmlSerializer.js'
import { editorHtmlToMarkdown, htmlToMarkdown } from './markdown.js'

const editors = []
afterEach(() => editors.splice(0).forEach((e) => e.destroy()))

function open(content) {
  const editor = new Editor({ content, extensions: buildExtensions() })
  editors.push(editor)
  return editor
}

// What a document is stored as: every top-level block's own HTML, one block
// to a line.
function storedForm(editor) {
  const blocks = []
  editor.state.doc.forEach((node) => blocks.push(getHTMLFromFragment(Fragment.from(node), editor.schema)))
  return blocks.join('\n')
}

// A document with every kind of top-level block the editor makes, code with
// line feeds of its own (first, blank and last lines) among them.
const everyBlock =
  '<h2>Глава</h2><p>Один <strong>два</strong> <em>три</em><br>четыре</p><p></p>' +
  '<ul><li><p>пункт</p></li><li><p>ещё</p></li></ul><ol><li><p>раз</p></li></ol>' +
  '<blockquote><p>цитата</p><p>вторая</p></blockquote><p style="text-align: center">центр</p><hr>' +
  '<pre><code>\nпервая\n\n  отступ\nпоследняя\n</code></pre><pre><code class="language-js">a\nb</code></pre><p>конец</p>'

// The serialiser keeps each block's HTML and reuses it while the block is
// unchanged; after any edit its result must still be the whole document's.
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
    const editor = open(doc)
    const htmlOf = createHtmlSerializer(editor.schema)
    expect(htmlOf(editor.state.doc)).toBe(storedForm(editor))
    edit(editor)
    expect(htmlOf(editor.state.doc)).toBe(storedForm(editor))
  })

  it('puts each top-level block on a line of its own and nothing else', () => {
    const editor = open(everyBlock)
    const html = createHtmlSerializer(editor.schema)(editor.state.doc)
    const lines = html.split('\n')
    expect(html.startsWith('<h2>Глава</h2>\n<p>Один')).toBe(true)
    expect(html).toContain('</ul>\n<ol>')
    expect(html).toContain('<blockquote><p>цитата</p><p>вторая</p></blockquote>\n')
    expect(html).toContain('<pre><code>\nпервая\n\n  отступ\nпоследняя\n</code></pre>\n<pre>')
    expect(html.endsWith('\n<p>конец</p>')).toBe(true)
    expect(lines.length).toBe(editor.state.doc.childCount + 6) // and the code's own line feeds
  })

  it('reads back the document it wrote, and old one-line files open unchanged', () => {
    const old = open(everyBlock)
    const written = createHtmlSerializer(old.schema)(old.state.doc)
    const reopened = open(written)
    expect(reopened.state.doc.toJSON()).toEqual(old.state.doc.toJSON())
    expect(reopened.getHTML()).toBe(old.getHTML())
    // The code keeps its text to the byte.
    const code = []
    reopened.state.doc.forEach((n) => n.type.name === 'codeBlock' && code.push(n.textContent))
    expect(code).toEqual(['\nпервая\n\n  отступ\nпоследняя\n', 'a\nb'])
    // Written again without an edit: the same bytes.
    expect(createHtmlSerializer(reopened.schema)(reopened.state.doc)).toBe(written)
    // A file written before (one line, as the editor library writes it)
    // reads as the same document.
    expect(open(old.getHTML()).state.doc.toJSON()).toEqual(old.state.doc.toJSON())
  })

  it('exports the same markdown with or without the line feeds', () => {
    const editor = open(everyBlock)
    const written = createHtmlSerializer(editor.schema)(editor.state.doc)
    expect(editorHtmlToMarkdown(written)).toBe(editorHtmlToMarkdown(editor.getHTML()))
    expect(htmlToMarkdown(written)).toBe(htmlToMarkdown(editor.getHTML()))
  })
})
