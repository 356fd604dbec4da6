// Typography of Russian prose, corrected while the user types: capitals at the
// start of paragraphs and sentences, long dashes, guillemets, spaces around
// punctuation, accidental double capitals, and dialogue paragraphs that go on
// with a long dash after Enter.
//
// Every rule is matched against the text of the current block up to the
// cursor, the typed character included. The first rule that matches and
// changes something wins; a rule that is switched off or would leave the text
// as it is lets the next one try (and, after ours, the library's Typography).
import { Extension, InputRule } from '@tiptap/core'

export const EM_DASH = '\u2014'
const DIALOGUE_START = `${EM_DASH} `

const L = 'A-Za-z\u0400-\u04FF' // Latin and Cyrillic letters
const LOWER = 'a-zа-яё'
const UPPER = 'A-ZА-ЯЁ'
const isUpper = (c) => new RegExp(`^[${UPPER}]$`).test(c)

// The settings keys, in the order in which the rules are tried.
export const RULE_KEYS = [
  'autoCapitalizeParagraph',
  'spaceDashToEmDash',
  'wordDashToEmDash',
  'openingQuotes',
  'closingQuotes',
  'removeSpaceBeforePunct',
  'spaceAfterPunct',
  'collapseMultipleSpaces',
  'capitalizeAfterSentenceEnd',
  'emDashAtParagraphStart',
  'capitalizeAfterEmDash',
  'fixDoubleCapitalsSpace',
  'fixDoubleCapitalsPunct',
  'doubleSpaceToDot',
]

export const RULE_LABELS = {
  autoCapitalizeParagraph: 'Заглавная буква в начале параграфа',
  spaceDashToEmDash: 'Пробел-тире → длинное тире',
  wordDashToEmDash: 'Слово-тире → длинное тире',
  openingQuotes: 'Открывающие кавычки «',
  closingQuotes: 'Закрывающие кавычки »',
  removeSpaceBeforePunct: 'Удаление пробелов перед пунктуацией',
  spaceAfterPunct: 'Пробел после пунктуации',
  collapseMultipleSpaces: 'Сокращение множественных пробелов',
  capitalizeAfterSentenceEnd: 'Заглавная буква после конца предложения',
  emDashAtParagraphStart: 'Тире в начале параграфа → длинное тире',
  capitalizeAfterEmDash: 'Заглавная после длинного тире в начале',
  fixDoubleCapitalsSpace: 'Исправление двойных заглавных (пробел)',
  fixDoubleCapitalsPunct: 'Исправление двойных заглавных (пунктуация)',
  doubleSpaceToDot: 'Два пробела → точка',
}

// A rule is on unless the record maps its key to false.
export function ruleOn(rulesConfig, key) {
  return !rulesConfig || rulesConfig[key] !== false
}

// Fixes a word typed with its first two letters in capitals, given the text of
// the paragraph before it. Gives the word unchanged when it needs nothing.
export function fixDoubleCapitals(word, before) {
  if (word.length === 2) return word
  const capitals = [...word].filter(isUpper).length
  if (capitals !== 2) return word
  const last = Math.max(before.lastIndexOf('.'), before.lastIndexOf('!'), before.lastIndexOf('?'))
  const sentenceStart = before === '' || last < 0 || before.slice(last + 1).trim() === ''
  if (!sentenceStart) return word
  for (let i = 0; i + 1 < word.length; i++) {
    if (isUpper(word[i]) && isUpper(word[i + 1])) {
      return word.slice(0, i + 1) + word[i + 1].toLowerCase() + word.slice(i + 2)
    }
  }
  return word
}

// Each rule: key, the pattern (anchored at the cursor), whether the match must
// begin at the very start of the block, and the replacement of the match.
const RULES = [
  {
    key: 'autoCapitalizeParagraph',
    find: new RegExp(`^([${LOWER}])$`),
    atStart: true,
    replace: (m) => m[1].toUpperCase(),
  },
  { key: 'spaceDashToEmDash', find: / -$/, replace: () => ` ${EM_DASH} ` },
  { key: 'wordDashToEmDash', find: /(\S)- $/, replace: (m) => `${m[1]} ${EM_DASH} ` },
  {
    key: 'openingQuotes',
    find: /(^|\s)["'`]$/,
    atStart: (m) => m[1] === '',
    replace: (m) => `${m[1]}«`,
  },
  { key: 'closingQuotes', find: /(\S)["'`]$/, replace: (m) => `${m[1]}»` },
  { key: 'removeSpaceBeforePunct', find: /(\S)\s+([.,:;?!])$/, replace: (m) => m[1] + m[2] },
  {
    key: 'spaceAfterPunct',
    find: new RegExp(`([.,:;?!])([${L}0-9])$`),
    replace: (m) => `${m[1]} ${'.!?'.includes(m[1]) ? m[2].toUpperCase() : m[2]}`,
  },
  { key: 'collapseMultipleSpaces', find: new RegExp(`\\s{2,}([${L}])$`), replace: (m) => ` ${m[1]}` },
  {
    key: 'capitalizeAfterSentenceEnd',
    find: new RegExp(`([.!?]) ([${L}])$`),
    replace: (m) => `${m[1]} ${m[2].toUpperCase()}`,
  },
  { key: 'emDashAtParagraphStart', find: /^-$/, atStart: true, replace: () => DIALOGUE_START },
  {
    key: 'capitalizeAfterEmDash',
    find: new RegExp(`^${EM_DASH} ([a-zа-я])$`),
    atStart: true,
    replace: (m) => DIALOGUE_START + m[1].toUpperCase(),
  },
  {
    key: 'fixDoubleCapitalsSpace',
    find: new RegExp(`([${L}]+) $`),
    replace: (m) => `${fixDoubleCapitals(m[1], m.input.slice(0, m.index))} `,
  },
  {
    key: 'fixDoubleCapitalsPunct',
    find: new RegExp(`([${L}]+)([.!?,:;])$`),
    replace: (m) => fixDoubleCapitals(m[1], m.input.slice(0, m.index)) + m[2],
  },
  // A period belongs after a word, not after a dash or a punctuation mark:
  // " - " typed with its own spaces would otherwise end in "—. ".
  { key: 'doubleSpaceToDot', find: /([^\s.,:;!?…\u2014\u2013-]) {2}$/, replace: (m) => `${m[1]}. ` },
]

export function typographyRules() {
  return RULES
}

export const FictionTypography = Extension.create({
  name: 'fictionTypography',

  addOptions() {
    return { globalEnabled: true, rulesConfig: null }
  },

  addInputRules() {
    const options = this.options
    return RULES.map(
      (rule) =>
        new InputRule({
          find: rule.find,
          handler: ({ state, range, match }) => {
            if (!options.globalEnabled || !ruleOn(options.rulesConfig, rule.key)) return null
            const atStart = typeof rule.atStart === 'function' ? rule.atStart(match) : rule.atStart
            // The text handed to the rules may be cut at 500 characters, so a
            // rule for the start of the block checks where the match begins.
            if (atStart && state.doc.resolve(range.from).parentOffset !== 0) return null
            const replacement = rule.replace(match)
            if (replacement === match[0]) return null
            state.tr.insertText(replacement, range.from, range.to)
            return undefined
          },
        }),
    )
  },

  addKeyboardShortcuts() {
    const options = this.options
    const blockText = (state) => state.selection.$from.parent.textContent
    const emptyBlock = ({ state, dispatch }) => {
      const { $from } = state.selection
      dispatch(state.tr.delete($from.start(), $from.end()))
      return true
    }
    return {
      Enter: ({ editor }) => {
        if (!options.globalEnabled) return false
        const { state, view } = editor
        const text = blockText(state)
        if (text === DIALOGUE_START) return emptyBlock({ state, dispatch: view.dispatch })
        const trimmed = text.trimEnd()
        if (trimmed !== '' && new RegExp(`[${L}»)]$`).test(trimmed)) {
          view.dispatch(view.state.tr.insertText('.'))
        }
        if (text.startsWith(DIALOGUE_START)) {
          return editor.chain().splitBlock().insertContent(DIALOGUE_START).run()
        }
        return false
      },
      Backspace: ({ editor }) => {
        if (!options.globalEnabled) return false
        if (blockText(editor.state) !== DIALOGUE_START) return false
        return emptyBlock({ state: editor.state, dispatch: editor.view.dispatch })
      },
    }
  },
})

// Puts new settings into a running editor's typography rules. For a markdown
// tab the caller passes the markdown group (useRulesMarkdown/rulesMarkdown).
export function applyTypographySettings(editor, settings = {}) {
  const ext = editor?.extensionManager?.extensions.find((e) => e.name === 'fictionTypography')
  if (!ext) return
  ext.options.globalEnabled = settings.useRules !== false
  ext.options.rulesConfig = settings.rules ?? null
}

export default FictionTypography
