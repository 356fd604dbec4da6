// The editor settings dialog's model: the form as filled from a settings
// record, and the record a save sends back.

export const RULES = [
  ['autoCapitalizeParagraph', 'Заглавная буква в начале параграфа'],
  ['spaceDashToEmDash', 'Пробел-тире → длинное тире'],
  ['wordDashToEmDash', 'Слово-тире → длинное тире'],
  ['openingQuotes', 'Открывающие кавычки «'],
  ['closingQuotes', 'Закрывающие кавычки »'],
  ['removeSpaceBeforePunct', 'Удаление пробелов перед пунктуацией'],
  ['spaceAfterPunct', 'Пробел после пунктуации'],
  ['collapseMultipleSpaces', 'Сокращение множественных пробелов'],
  ['capitalizeAfterSentenceEnd', 'Заглавная буква после конца предложения'],
  ['emDashAtParagraphStart', 'Тире в начале параграфа → длинное тире'],
  ['capitalizeAfterEmDash', 'Заглавная после длинного тире в начале'],
  ['fixDoubleCapitalsSpace', 'Исправление двойных заглавных (пробел)'],
  ['fixDoubleCapitalsPunct', 'Исправление двойных заглавных (пунктуация)'],
  ['doubleSpaceToDot', 'Два пробела → точка'],
]

export const FONTS = [
  ['Georgia, serif', 'Georgia'],
  ["'Times New Roman', Times, serif", 'Times New Roman'],
  ["'Palatino Linotype', 'Book Antiqua', Palatino, serif", 'Palatino'],
  ['Arial, Helvetica, sans-serif', 'Arial'],
  ["'Segoe UI', Tahoma, Geneva, Verdana, sans-serif", 'Segoe UI'],
  ['Verdana, Geneva, sans-serif', 'Verdana'],
  ["'Trebuchet MS', Helvetica, sans-serif", 'Trebuchet MS'],
  ["'Courier New', Courier, monospace", 'Courier New'],
  ["'Lucida Console', Monaco, monospace", 'Lucida Console'],
  ['Tahoma, Geneva, sans-serif', 'Tahoma'],
]

export const DEFAULT_DIALOG_COLOR = '#4338ca'
export const HEX_COLOR = /^#[0-9a-f]{6}$/i

// The number fields with the ranges their controls offer; the server
// refuses a record outside them with the same texts.
export const NUMBER_RANGES = {
  fontScale: { min: 0.5, max: 4, text: 'Масштаб шрифта должен быть от 0,5 до 4.' },
  paragraphSpacing: { min: 0, max: 5, text: 'Отступ между параграфами должен быть от 0 до 5 em.' },
  indentSize: { min: 1, max: 20, text: 'Размер отступа должен быть от 1 до 20 символов.' },
}
const NUMBER_FIELDS = Object.keys(NUMBER_RANGES)

// The text telling why a number field cannot be saved, or '' when it can
// (an emptied field says nothing: the disabled button is enough).
export function numberProblem(form, key) {
  const value = form[key]
  if (typeof value !== 'number' || !Number.isFinite(value)) return ''
  const { min, max, text } = NUMBER_RANGES[key]
  return value < min || value > max ? text : ''
}

const pick = (value, fallback) => (value === undefined || value === null ? fallback : value)

function ruleGroup(rules) {
  const r = rules && typeof rules === 'object' ? rules : {}
  return Object.fromEntries(RULES.map(([key]) => [key, r[key] !== false]))
}

export function formFromSettings(settings, markdown) {
  const s = settings || {}
  return {
    autoSave: pick(s.autoSave, true),
    font: pick(s.font, ''),
    fontScale: pick(s.fontScale, 1),
    defaultAlign: pick(s.defaultAlign, 'left') || 'left',
    insertImageAsLink: pick(s.insertImageAsLink, false),
    useExtendedHeaders: pick(s.useExtendedHeaders, false),
    paragraphSpacing: pick(s.paragraphSpacing, 1),
    useDialogColor: pick(s.useDialogColor, false),
    dialogColorMode: pick(s.dialogColorMode, 'auto') || 'auto',
    dialogColorCustom: pick(s.dialogColorCustom, ''),
    useIndentParagraph: pick(s.useIndentParagraph, false),
    indentSize: pick(s.indentSize, 3),
    useRulesGroup: markdown ? s.useRulesMarkdown === true : s.useRules !== false,
    rulesGroup: ruleGroup(markdown ? s.rulesMarkdown : s.rules),
  }
}

// A number field the user emptied holds "" (or NaN); the settings record
// cannot take it, nor a number outside its range, so the dialog refuses to
// save.
export function formIsComplete(form) {
  return NUMBER_FIELDS.every((k) => typeof form[k] === 'number' && Number.isFinite(form[k]) && !numberProblem(form, k))
}

export function recordFromForm(form, settings, markdown) {
  const s = settings || {}
  const { useRulesGroup, rulesGroup, ...rest } = form
  const record = { ...rest }
  if (markdown) {
    record.useRules = s.useRules === undefined ? true : s.useRules
    if (s.rules !== undefined) record.rules = s.rules
    record.useRulesMarkdown = useRulesGroup
    record.rulesMarkdown = { ...rulesGroup }
  } else {
    record.useRules = useRulesGroup
    record.rules = { ...rulesGroup }
    if (s.useRulesMarkdown !== undefined) record.useRulesMarkdown = s.useRulesMarkdown
    if (s.rulesMarkdown !== undefined) record.rulesMarkdown = s.rulesMarkdown
  }
  return record
}

// The colour the "custom" mode starts from: a valid stored one, else the
// page's dialogue colour as #rrggbb, else the built-in one.
export function customColorStart(current, readPageColor) {
  if (HEX_COLOR.test(current || '')) return current
  const page = readPageColor()
  return HEX_COLOR.test(page || '') ? page : DEFAULT_DIALOG_COLOR
}

// The browser's canvas colour parser gives #rrggbb for opaque colours.
export function pageDialogColor() {
  try {
    const value = getComputedStyle(document.documentElement).getPropertyValue('--editor-dialog-text').trim()
    if (!value) return ''
    const ctx = document.createElement('canvas').getContext('2d')
    if (!ctx) return ''
    // A value the parser refuses leaves the previous colour: parsing after
    // two different colours tells a refusal from a real result.
    const parse = (before) => {
      ctx.fillStyle = before
      ctx.fillStyle = value
      return String(ctx.fillStyle)
    }
    const a = parse('#000000')
    return a === parse('#ffffff') ? a : ''
  } catch {
    return ''
  }
}
