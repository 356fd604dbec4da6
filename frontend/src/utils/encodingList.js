// The encodings the page offers, with their display names, and the short
// name shown for a label in titles, buttons and tab marks.

export const ENCODING_GROUPS = Object.freeze([
  {
    title: 'Unicode',
    items: [
      ['utf-8', 'Unicode UTF-8'],
      ['utf-16le', 'Unicode UTF-16 (little-endian)'],
      ['utf-16be', 'Unicode UTF-16 (big-endian)'],
    ],
  },
  {
    title: 'Кириллица',
    items: [
      ['koi8-r', 'КОИ-8 (русская)'],
      ['koi8-u', 'КОИ-8 (украинская)'],
      ['windows-1251', 'Windows Cyrillic, “ANSI”'],
      ['cp866', 'CP866 (DOS Cyrillic)'],
      ['iso-8859-5', 'ISO-8859-5 (Cyrillic)'],
      ['x-mac-cyrillic', 'Mac Cyrillic'],
    ],
  },
  {
    title: 'Западная и центральная Европа',
    items: [
      ['windows-1250', 'Windows Central European'],
      ['windows-1252', 'Windows Western, “ANSI”'],
      ['iso-8859-1', 'ISO-8859-1 (Western)'],
      ['iso-8859-2', 'ISO-8859-2 (Central European)'],
      ['iso-8859-15', 'ISO-8859-15 (Latin-9)'],
      ['iso-8859-16', 'ISO-8859-16 (Latin-10)'],
    ],
  },
  {
    title: 'Балтия',
    items: [
      ['iso-8859-4', 'ISO-8859-4 (Baltic)'],
      ['iso-8859-13', 'ISO-8859-13 (Baltic)'],
      ['cp1257', 'Windows Baltic'],
    ],
  },
  {
    title: 'Греция/Турция',
    items: [
      ['cp1253', 'Windows Greek'],
      ['iso-8859-7', 'ISO-8859-7 (Greek)'],
      ['cp1254', 'Windows Turkish'],
      ['iso-8859-9', 'ISO-8859-9 (Turkish)'],
    ],
  },
  {
    title: 'Иврит/арабский',
    items: [
      ['cp1255', 'Windows Hebrew'],
      ['iso-8859-8', 'ISO-8859-8 (Hebrew)'],
      ['cp1256', 'Windows Arabic'],
      ['iso-8859-6', 'ISO-8859-6 (Arabic)'],
    ],
  },
  {
    title: 'Восточная Азия',
    items: [
      ['gbk', 'GBK (китайская, упрощённая)'],
      ['big5', 'Big5 (китайская, традиционная)'],
      ['shift_jis', 'Shift-JIS (японская)'],
      ['euc-kr', 'EUC-KR (корейская)'],
    ],
  },
].map((g) => Object.freeze({ title: g.title, items: Object.freeze(g.items.map(([label, name]) => Object.freeze({ label, name }))) })))

// The canonical labels, in the server's order (the groups' order).
export const ENCODING_LIST = Object.freeze(ENCODING_GROUPS.flatMap((g) => g.items.map((i) => i.label)))

export const isKnownEncoding = (label) => ENCODING_LIST.includes(label)

export function shortEncodingName(label) {
  if (typeof label !== 'string') return ''
  const l = label.trim().toLowerCase()
  if (l === 'unknown') return '—'
  if (l === 'x-mac-cyrillic') return 'Mac Cyrillic'
  const win = /^windows-(\d+)$/.exec(l)
  if (win) return 'Windows-' + win[1]
  return l.toUpperCase()
}

// label -> short name, for the shell's tab marks and loss question.
export function shortEncodingNames() {
  return Object.fromEntries(ENCODING_LIST.map((l) => [l, shortEncodingName(l)]))
}

// "N <phrase>" of the loss dialog's title: Russian plural by the last digits.
export function lossPhrase(total) {
  const n = Math.abs(Math.trunc(Number(total) || 0))
  const last = n % 10
  const lastTwo = n % 100
  if (last === 1 && lastTwo !== 11) return 'символ не представим'
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return 'символа не представимы'
  return 'символов не представимы'
}
