import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Editor } from '@tiptap/core'
import StarterKit from '@tiptap/starter-kit'
import { FontSizeMark } from './fontSizeMark.js'
import { IndentAttribute } from './indentAttribute.js'
import { ResizableImage } from './resizableImage.js'
import { HorizontalRule } from './horizontalRule.js'
import { FocusModeDimming } from './focusModeDimming.js'
import { DialogParagraphMarker } from './dialogParagraphMarker.js'
import { ClipboardHistoryCapture } from './clipboardHistoryCapture.js'
import { TextSimplifier, dropImage } from './textSimplifier.js'
import { clearClipboardHistory, useClipboardHistory } from '../../stores/clipboardHistory.js'
import { documentStatistics } from '../textStatistics.js'

let editor
afterEach(() => editor?.destroy())

function open(content, more = []) {
  editor = new Editor({
    extensions: [StarterKit.configure({ horizontalRule: false }), FontSizeMark, IndentAttribute, ResizableImage, HorizontalRule, ...more],
    content,
  })
  return editor
}

describe('schema of the editor document', () => {
  it.each([
    ['<p><span style="font-size: 36px">a</span></p>', '<p><span style="font-size: 200%;">a</span></p>'],
    ['<p><span style="font-size: 150%">a</span></p>', '<p><span style="font-size: 150%;">a</span></p>'],
    ['<p><span style="font-size: 2em">a</span></p>', '<p>a</p>'],
    ['<p style="text-indent: 2em">a</p>', '<p style="text-indent: 2ch;">a</p>'],
    ['<h2 style="text-indent: x">a</h2>', '<h2>a</h2>'],
    ['<img src="a.png" style="width: 300px" align="right">', '<img class="editor-image" src="a.png" width="300px" style="text-align: right;" data-align="right">'],
    ['<img src="data:image/png;base64,AA==" width="50%">', '<img class="editor-image" src="data:image/png;base64,AA==" width="50%" style="text-align: center;" data-align="center">'],
    ['<img src="x" onerror="alert(1)">', '<img class="editor-image" src="x" style="text-align: center;" data-align="center">'],
    ['<hr>', '<hr class="editor-hr">'],
  ])('%j', (html, expected) => {
    expect(open(html).getHTML()).toBe(expected)
  })

  it('commands set sizes, indents, alignments and rules', () => {
    open('<p>abc</p><img src="a.png">')
    editor.chain().setTextSelection({ from: 1, to: 3 }).setFontSize('150').run()
    editor.chain().changeIndent(3).changeIndent(-5).changeIndent(2).run()
    editor.chain().setNodeSelection(5).setImageAlign('left').run()
    editor.chain().setTextSelection(4).setHorizontalRule().run()
    expect(editor.getHTML()).toBe(
      '<p style="text-indent: 2ch;"><span style="font-size: 150%;">ab</span>c</p><hr class="editor-hr"><img class="editor-image" src="a.png" style="text-align: left;" data-align="left">',
    )
  })
})

describe('display aids', () => {
  it('dims blocks away from the cursor and marks dialogue', () => {
    let focus = true
    open('<p>— Да.</p><p>Нет.</p><h2>Глава</h2>', [
      FocusModeDimming.configure({ isFocusModeEnabled: () => focus }),
      DialogParagraphMarker.configure({ isEnabled: () => true }),
    ])
    editor.commands.setTextSelection(9)
    const blocks = [...editor.view.dom.children]
    expect(blocks.map((b) => b.classList.contains('focus-dim'))).toEqual([true, false, true])
    expect(blocks.map((b) => b.getAttribute('data-dialog'))).toEqual(['true', null, null])
    focus = false
    editor.view.dispatch(editor.state.tr)
    expect(editor.view.dom.querySelectorAll('.focus-dim')).toHaveLength(0)
  })
})

describe('clipboard capture and paste', () => {
  beforeEach(() => clearClipboardHistory())

  it('adds copied text, blocks on separate lines', () => {
    open('<p>один</p><p>два</p>', [ClipboardHistoryCapture])
    editor.commands.setTextSelection({ from: 1, to: 10 })
    editor.view.dom.dispatchEvent(new Event('copy', { bubbles: true }))
    expect(useClipboardHistory().items).toEqual(['один\nдва'])
  })

  it('simplifies pasted HTML before the editor reads it', () => {
    open('<p></p>', [TextSimplifier])
    const transform = editor.view.someProp('transformPastedHTML', (f) => f)
    expect(transform('<div style="color:red" onclick="x()"><span>a</span> <b>b</b>.</div><script>c()</script>')).toBe('<p>a <b>b</b>.</p>')
  })

  it('embeds a dropped image when links are off', async () => {
    open('<p>a</p>', [TextSimplifier])
    const images = await import('../images.js')
    vi.spyOn(window, 'alert').mockImplementation(() => {})
    const file = new File([new Uint8Array(10)], 'кот.txt', { type: 'text/plain' })
    await dropImage(editor.view, file, 0)
    expect(window.alert).toHaveBeenCalledWith('Unsupported image type. Please use JPEG, PNG, GIF, or WebP.')
    expect(images.isValidImageType({ type: 'image/webp' })).toBe(true)
  })
})

describe('text statistics', () => {
  it.each([
    ['<p>а</p><p>б</p><p>в</p>', { charsWithSpaces: 7, charsWithoutSpaces: 3, words: 3 }],
    ['<p>а</p><ul><li><p>б</p></li><li><p>в</p></li></ul>', { charsWithSpaces: 13, charsWithoutSpaces: 3, words: 3 }],
    ['<p>два\u00a0слова 😀</p>', { charsWithSpaces: 12, charsWithoutSpaces: 10, words: 3 }],
    ['<p>a<br>b</p><hr><img src="x">', { charsWithSpaces: 7, charsWithoutSpaces: 2, words: 2 }],
    ['<p></p>', { charsWithSpaces: 0, charsWithoutSpaces: 0, words: 0 }],
  ])('%j', (html, expected) => {
    expect(documentStatistics(open(html).state.doc)).toEqual(expected)
  })
})

// The aids look again only at the blocks a change or a cursor move touched;
// what they show must stay what a pass over the whole document gives.
describe('display aids after edits and moves', () => {
  it.each([
    ['the cursor moved down', (e) => e.commands.setTextSelection(14)],
    ['a dash typed at a paragraph start', (e) => e.chain().setTextSelection(8).insertContent('— ').run()],
    ['a dialogue dash deleted', (e) => e.chain().setTextSelection({ from: 1, to: 3 }).deleteSelection().run()],
    ['a paragraph split', (e) => e.chain().setTextSelection(4).splitBlock().run()],
    ['a selection over two blocks', (e) => e.commands.setTextSelection({ from: 3, to: 10 })],
  ])('%s', (_, act) => {
    open('<p>— Да.</p><p>Нет.</p><h2>Глава</h2><p>— Ещё.</p>', [
      FocusModeDimming.configure({ isFocusModeEnabled: () => true }),
      DialogParagraphMarker.configure({ isEnabled: () => true }),
    ])
    act(editor)
    const { from, to } = editor.state.selection
    const expected = []
    editor.state.doc.forEach((node, pos) => {
      const end = pos + node.nodeSize
      const lit = (from >= pos && from <= end) || (to >= pos && to <= end) || (from <= pos && to >= end)
      expected.push([!lit, node.type.name === 'paragraph' && /^\u2014\s/.test(node.textContent) ? 'true' : null])
    })
    const shown = [...editor.view.dom.children].map((b) => [b.classList.contains('focus-dim'), b.getAttribute('data-dialog')])
    expect(shown).toEqual(expected)
  })
})
