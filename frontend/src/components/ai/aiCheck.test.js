import { afterEach, describe, expect, it } from 'vitest'
import { TextSelection } from '@tiptap/pm/state'
import { makeEditor } from '../../test-support/editor.js'
import {
  aiNotConfiguredNotice,
  judgeAnswer,
  NOT_CONFIGURED_NOTICE,
  passageOfSelection,
  plainTextToHtml,
  removeEmptyParagraphElements,
  renderDiffAsHtml,
} from './aiCheck.js'

let editor
afterEach(() => editor?.destroy())

function select(html, from, to) {
  editor = makeEditor([], html)
  const { state } = editor
  editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, from, to)))
  return passageOfSelection(editor.state)
}

describe('the passage of a selection', () => {
  // <p>ab cd</p><p>ef</p>: "a" is at 1, the first paragraph ends at 6, the
  // second one's text starts at 8.
  it.each([
    ['no selection', '<p>ab cd</p><p>ef</p>', 3, 3, null],
    ['blanks only', '<p>ab cd</p>', 3, 4, null],
    ['inside one paragraph', '<p>ab cd</p><p>ef</p>', 2, 5, { from: 2, to: 5, text: 'b c', isSingleParagraph: true }],
    ['up to the start of the next paragraph', '<p>ab cd</p><p>ef</p>', 2, 8, { from: 2, to: 6, text: 'b cd', isSingleParagraph: true }],
    ['across paragraphs', '<p>ab cd</p><p>ef</p>', 2, 9, { from: 2, to: 9, text: 'b cd\n\ne', isSingleParagraph: false }],
    ['inside a heading', '<h2>ab cd</h2>', 1, 3, { from: 1, to: 3, text: 'ab', isSingleParagraph: false }],
  ])('%s', (_, html, from, to, want) => {
    expect(select(html, from, to)).toEqual(want)
  })
})

describe('answers', () => {
  it.each([
    [{ original: 'a', corrected: '' }, 'unprocessable'],
    [{ original: 'a' }, 'unprocessable'],
    [{ original: '', corrected: ' \n ', error: 'x' }, 'unprocessable'],
    [{ original: 'Один  два\n\nтри ', corrected: ' Один два три' }, 'unchanged'],
    [{ original: 'Один два', corrected: 'Один, два' }, 'show'],
  ])('%j is %s', (answer, verdict) => {
    expect(judgeAnswer(answer)).toBe(verdict)
  })

  it('tells the settings notice by the code alone', () => {
    expect(aiNotConfiguredNotice({ code: 'ai_not_configured', error: 'x' })).toBe(NOT_CONFIGURED_NOTICE)
    expect(aiNotConfiguredNotice({ error: 'Выбранный ИИ не настроен' })).toBe('')
    expect(aiNotConfiguredNotice(null)).toBe('')
  })
})

describe('the comparison', () => {
  it('marks deleted and inserted characters on their own sides, escaped', () => {
    const original = 'Кот <b> & "пёс"'
    const corrected = "Кот <i> & 'пёс'"
    expect(renderDiffAsHtml(original, corrected, 'original')).toBe(
      '<p>Кот &lt;<span class="diff-deleted">b</span>&gt; &amp; <span class="diff-deleted">&quot;</span>пёс<span class="diff-deleted">&quot;</span></p>',
    )
    expect(renderDiffAsHtml(original, corrected, 'corrected')).toBe(
      '<p>Кот &lt;<span class="diff-added">i</span>&gt; &amp; <span class="diff-added">&#039;</span>пёс<span class="diff-added">&#039;</span></p>',
    )
  })

  it('turns runs of line feeds into paragraphs and shows nothing for two empty texts', () => {
    expect(renderDiffAsHtml('a\n\n\nb', 'a\n\n\nb', 'original')).toBe('<p>a</p><p>b</p>')
    expect(renderDiffAsHtml('', '', 'corrected')).toBe('')
  })
})

describe('a correction as editor content', () => {
  it.each([
    ['a < b && c > d', true, 'a &lt; b &amp;&amp; c &gt; d'],
    ['one\ntwo\n\n\nthree', true, 'one two three'],
    ['one\n\n  two  \n \n\nthree', false, '<p>one</p><p>two</p><p>three</p>'],
    ['', false, ''],
  ])('%j (single paragraph %s)', (text, single, html) => {
    expect(plainTextToHtml(text, single)).toBe(html)
  })

  it('drops empty paragraph elements in any letter case', () => {
    expect(removeEmptyParagraphElements('<p>a</p><p></p><P> \n </P><p>b</p>')).toBe('<p>a</p><p>b</p>')
  })
})
