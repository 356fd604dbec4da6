import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { buildExtensions } from './index.js'
import { createHtmlSerializer } from '../htmlSerializer.js'

let editor
afterEach(() => editor?.destroy())

// The HTML a save writes for a document opened from this HTML.
function saved(html) {
  editor = new Editor({ extensions: buildExtensions({ settings: {} }), content: html })
  return createHtmlSerializer(editor.schema)(editor.state.doc).split('\n')
}

describe('blocks the editor has no node for', () => {
  it.each([
    [
      'a table: one paragraph per cell',
      '<table><tr><td>а</td><td>б</td></tr><tr><td>в</td><td>г</td></tr></table>',
      ['<p>а</p>', '<p>б</p>', '<p>в</p>', '<p>г</p>'],
    ],
    [
      'caption, header cells and body',
      '<table><caption>Таблица 1</caption><thead><tr><th>Имя</th><th>Город</th></tr></thead><tbody><tr><td>Анна</td><td>Тверь</td></tr></tbody></table>',
      ['<p>Таблица 1</p>', '<p>Имя</p>', '<p>Город</p>', '<p>Анна</p>', '<p>Тверь</p>'],
    ],
    [
      'cells holding paragraphs keep them',
      '<table><tr><td><p>один</p><p>два</p></td><td>три</td></tr></table>',
      ['<p>один</p>', '<p>два</p>', '<p>три</p>'],
    ],
    [
      'marks, alignment and text around the table',
      '<p>до</p><table><tr><td style="text-align: center"><b>жирный</b> текст</td><td></td><td>конец</td></tr></table><p>после</p>',
      ['<p>до</p>', '<p style="text-align: center;"><strong>жирный</strong> текст</p>', '<p>конец</p>', '<p>после</p>'],
    ],
    [
      'an image in a cell stays an image',
      '<table><tr><td><img src="a.png"></td><td>подпись</td></tr></table>',
      ['<img class="editor-image" src="a.png" style="text-align: center;" data-align="center">', '<p>подпись</p>'],
    ],
    ['a nested table', '<table><tr><td><table><tr><td>x</td><td>y</td></tr></table></td><td>z</td></tr></table>', ['<p>x</p>', '<p>y</p>', '<p>z</p>']],
    ['terms of a definition list', '<dl><dt>Термин</dt><dt>Синоним</dt><dd>Смысл</dd></dl>', ['<p>Термин</p>', '<p>Синоним</p>', '<p>Смысл</p>']],
  ])('%s', (_, html, expected) => {
    expect(saved(html)).toEqual(expected)
  })

  it('keeps the editor’s own paragraphs as they were', () => {
    expect(saved('<p style="text-indent: 2ch">а <em>б</em></p><p></p>')).toEqual(['<p style="text-indent: 2ch;">а <em>б</em></p>', '<p></p>'])
  })
})
