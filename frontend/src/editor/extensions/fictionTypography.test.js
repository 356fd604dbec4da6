import { afterEach, describe, expect, it } from 'vitest'
import Typography from '@tiptap/extension-typography'
import { FictionTypography, RULE_KEYS, applyTypographySettings, fixDoubleCapitals } from './fictionTypography.js'
import { blockTexts, makeEditor, pressKey, typeText } from '../../test-support/editor.js'

let editor
afterEach(() => editor?.destroy())

// The editor's own order: the library's Typography first, ours after it, so
// that ours is tried first.
function open(settings = {}, content = '<p></p>') {
  editor = makeEditor([Typography, FictionTypography], content)
  applyTypographySettings(editor, settings)
  editor.commands.focus('end')
  return editor
}

function typed(text, settings) {
  open(settings)
  typeText(editor, text)
  return editor.state.doc.textContent
}

const only = (key) => ({ rules: Object.fromEntries(RULE_KEYS.map((k) => [k, k === key])) })
const without = (key) => ({ rules: { [key]: false } })

describe('each rule alone', () => {
  it.each([
    ['autoCapitalizeParagraph', 'привет', 'Привет'],
    ['autoCapitalizeParagraph', 'a', 'A'],
    ['spaceDashToEmDash', 'а -', 'а — '],
    ['wordDashToEmDash', 'слово- ', 'слово — '],
    ['openingQuotes', '"', '«'],
    ['openingQuotes', 'он `', 'он «'],
    ['closingQuotes', "да'", 'да»'],
    ['closingQuotes', "don't", 'don»t'], // an apostrophe inside an English word
    ['removeSpaceBeforePunct', 'да  ,', 'да,'],
    ['removeSpaceBeforePunct', 'да !', 'да!'],
    ['spaceAfterPunct', 'да,нет', 'да, нет'],
    ['spaceAfterPunct', 'да.нет', 'да. Нет'],
    ['spaceAfterPunct', '3.14', '3. 14'], // digits too
    ['collapseMultipleSpaces', 'а   б', 'а б'],
    ['capitalizeAfterSentenceEnd', 'Да! нет', 'Да! Нет'],
    ['capitalizeAfterSentenceEnd', 'Да? ok', 'Да? Ok'],
    ['emDashAtParagraphStart', '-', '— '],
    ['fixDoubleCapitalsSpace', 'ПРивет ', 'Привет '],
    ['fixDoubleCapitalsSpace', 'ОК ', 'ОК '], // two letters stay
    ['fixDoubleCapitalsSpace', 'ПриВет ', 'ПриВет '], // not adjacent
    ['fixDoubleCapitalsSpace', 'он сказал ПРивет ', 'он сказал Привет '], // no sentence end before
    ['fixDoubleCapitalsSpace', 'Да. ПРивет ', 'Да. Привет '],
    ['fixDoubleCapitalsPunct', 'ПРивет,', 'Привет,'],
    ['fixDoubleCapitalsPunct', 'ПРИвет,', 'ПРИвет,'], // three capitals
    ['doubleSpaceToDot', 'конец  ', 'конец. '],
  ])('%s: %j -> %j', (key, input, expected) => {
    expect(typed(input, only(key))).toBe(expected)
  })

  it.each([
    ['-да', '— Да'],
    ['-ёж', '— ёж'], // ё is not in the range
  ])('capitalizeAfterEmDash: %j -> %j', (input, expected) => {
    expect(typed(input, without('autoCapitalizeParagraph'))).toBe(expected)
  })
})

describe('all rules together', () => {
  it.each([
    ['"Привет" - сказал он', '«Привет» — сказал он'],
    ['-привет', '— Привет'],
    ['он пришёл.она ушла', 'Он пришёл. Она ушла'],
    ['ПРивет ,мир', 'Привет, мир'],
    ['-да - нет', '— Да — нет'],
    ['- да', '— да'], // the space typed after the dash is collapsed first
    ['это  конец', 'Это. Конец'],
    ['он сказал -- нет', 'Он сказал — — нет'],
  ])('%j -> %j', (input, expected) => {
    expect(typed(input)).toBe(expected)
  })

  it('are all off with useRules false, keys included', () => {
    expect(typed('"привет" - да', { useRules: false })).toBe('“привет” - да')
    typeText(editor, 'x')
    pressKey(editor, 'Enter')
    expect(blockTexts(editor)).toEqual(['“привет” - даx', ''])
  })

  it('leave " --" to the library when spaceDashToEmDash is off', () => {
    expect(typed('а -', without('spaceDashToEmDash'))).toBe('А -')
    typeText(editor, '-')
    expect(editor.state.doc.textContent).toBe('А —')
  })

  it('give the library curly quotes when the quote rules are off', () => {
    const off = { rules: { openingQuotes: false, closingQuotes: false } }
    expect(typed('"да"', off)).toBe('“да”')
  })

  it('never fire inside a code block', () => {
    open({}, '<pre><code></code></pre>')
    typeText(editor, '"а" - б')
    expect(editor.state.doc.textContent).toBe('"а" - б')
  })

  it('follow a settings change at once', () => {
    open()
    typeText(editor, 'а')
    applyTypographySettings(editor, { useRules: false })
    typeText(editor, ' -')
    expect(editor.state.doc.textContent).toBe('А -')
  })
})

describe('Enter and Backspace', () => {
  it('continue dialogue with a period and a new dash', () => {
    open()
    typeText(editor, '-привет')
    pressKey(editor, 'Enter')
    expect(blockTexts(editor)).toEqual(['— Привет.', '— '])
    typeText(editor, 'да')
    expect(blockTexts(editor)).toEqual(['— Привет.', '— Да'])
  })

  it('empty a block that holds only the dash', () => {
    for (const key of ['Enter', 'Backspace']) {
      open({}, '<p>Текст</p>')
      pressKey(editor, 'Enter')
      typeText(editor, '-')
      expect(blockTexts(editor)).toEqual(['Текст.', '— '])
      expect(pressKey(editor, key)).toBe(true)
      expect(blockTexts(editor)).toEqual(['Текст.', ''])
    }
  })

  it.each([
    ['Слово', ['Слово.', '']],
    ['«Цитата»', ['«Цитата».', '']],
    ['(скобка)', ['(скобка).', '']],
    ['Вопрос?', ['Вопрос?', '']],
    ['12', ['12', '']],
  ])('after %j give %j', (text, blocks) => {
    open({}, `<p>${text}</p>`)
    pressKey(editor, 'Enter')
    expect(blockTexts(editor)).toEqual(blocks)
  })

  it('leave Backspace alone elsewhere', () => {
    open({}, '<p>ab</p>')
    expect(pressKey(editor, 'Backspace')).toBe(false) // left to the browser
    expect(blockTexts(editor)).toEqual(['ab'])
  })
})

describe('fixDoubleCapitals', () => {
  it.each([
    ['ПРИвет', '', 'ПРИвет'],
    ['ПРивет', 'Он сказал: ', 'Привет'],
    ['ПРивет', 'Да. Он сказал: ', 'ПРивет'],
    ['ПРивет', 'Конец! ', 'Привет'],
    ['ПРивет', 'Конец!x ', 'ПРивет'],
    ['приВЕт', '', 'приВет'],
  ])('%j after %j -> %j', (word, before, expected) => {
    expect(fixDoubleCapitals(word, before)).toBe(expected)
  })
})
