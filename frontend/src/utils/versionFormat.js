// Russian wording shared by the versions panels: plural forms, byte sizes,
// word deltas, kinds of versions and dates.

export const WORDS = {
  version: ['версия', 'версии', 'версий'],
  copy: ['копия', 'копии', 'копий'],
  file: ['файл', 'файла', 'файлов'],
  word: ['слово', 'слова', 'слов'],
}

export function plural(n, forms) {
  const a = Math.abs(n)
  const d = a % 10
  const h = a % 100
  if (d === 1 && h !== 11) return forms[0]
  if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return forms[1]
  return forms[2]
}

export function formatBytes(bytes) {
  const n = Number(bytes) || 0
  const K = 1024
  if (n < K) return `${Math.round(n)} Б`
  if (n < K * K) return `${Math.round(n / K)} КБ`
  if (n < K * K * K) return `${(n / (K * K)).toFixed(1)} МБ`
  return `${(n / (K * K * K)).toFixed(2)} ГБ`
}

export function wordDelta(words) {
  const n = Number(words) || 0
  if (!n) return ''
  return `${n > 0 ? '+' : '−'}${Math.abs(n)} ${plural(n, WORDS.word)}`
}

const KINDS = {
  manual: 'сохранена',
  restore: 'восстановление',
  'restore-file': 'восстановление файла',
  discard: 'возврат',
  'pre-restore': 'перед восстановлением',
  'pre-discard': 'перед возвратом',
  import: 'перенесена',
  prune: 'после удаления версий',
  external: 'внешняя',
}

export const kindLabel = (kind) => KINDS[kind] ?? kind
export const titleOf = (v) => v?.title || 'Без названия'

// The server writes the zero time (1 January of year 1, UTC) where a record
// has no time; it is no date a writer should see.
const ZERO_TIME = Date.parse('0001-01-01T00:00:00Z')

function readable(value) {
  const d = new Date(value)
  const t = d.getTime()
  return Number.isNaN(t) || t === ZERO_TIME ? null : d
}

export function longDateTime(value) {
  const d = readable(value)
  if (!d) return ''
  return d.toLocaleString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' })
}

export function longDate(value) {
  const d = readable(value)
  return d ? d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }) : ''
}

export function shortDate(value) {
  const d = readable(value)
  return d ? d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' }) : ''
}

export function dateSpan(oldest, newest) {
  const a = readable(oldest)
  const b = readable(newest)
  if (!a || !b) return ''
  if (a.toDateString() === b.toDateString()) return shortDate(a)
  return `${shortDate(a)} — ${shortDate(b)}`
}

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря']
const two = (n) => String(n).padStart(2, '0')

export const defaultVersionTitle = (d = new Date()) =>
  `Версия от ${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`

// Why a version cannot be restored on this computer: two of its names that
// this disk takes for one (`collision` of the version record).
export function collisionText(collision) {
  const [a, b] = Array.isArray(collision) ? collision : []
  const names = a && b ? `«${a}» и «${b}»` : 'некоторые имена'
  return (
    `Восстановить эту версию на этом диске не получится: он не различает ${names} — ` +
    'они отличаются только регистром букв или записью символов. Переименуйте один из файлов и сохраните версию снова.'
  )
}
