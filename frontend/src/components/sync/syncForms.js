// The decisions of the server, attach and autosave forms, kept apart from the
// components so that each rule can be checked on its own.

// The server form: nothing is sent without a name and an address; the rest
// goes as typed, and an empty prefix is left out so the server's default
// applies.
export function serverSpec(form) {
  if (!String(form.name ?? '').trim() || !String(form.url ?? '').trim()) return { error: 'Нужны название и адрес.' }
  const spec = { name: form.name, url: form.url, username: form.username ?? '', secret: form.secret ?? '' }
  if (form.prefix) spec.prefix = form.prefix
  return { spec }
}

export function serverFormFrom(editing) {
  return {
    name: editing?.name ?? '',
    url: editing?.url ?? '',
    username: editing?.username ?? '',
    secret: '',
    prefix: editing?.prefix ?? '',
  }
}

export const AUTOSAVE_DEFAULTS = Object.freeze({
  enabled: false,
  intervalMinutes: 60,
  thresholdKB: 20,
  books: [],
  autoPush: false,
  pushServers: [],
})
export const INTERVAL_MIN = 10
export const INTERVAL_MAX = 10080
export const THRESHOLD_MAX = 1000000000

export function normaliseAutosave(settings) {
  const s = { ...AUTOSAVE_DEFAULTS, ...(settings ?? {}) }
  return { ...s, books: [...(s.books ?? [])], pushServers: [...(s.pushServers ?? [])] }
}

// The form's own checks, in this order; '' when the settings may be sent.
export function autosaveError(settings) {
  const interval = toNumber(settings.intervalMinutes)
  const threshold = toNumber(settings.thresholdKB)
  if (!Number.isFinite(interval) || !Number.isFinite(threshold)) return 'Интервал и порог нужно записать числом.'
  if (interval < INTERVAL_MIN || interval > INTERVAL_MAX) return `Интервал — от 10 минут до ${INTERVAL_MAX} (недели).`
  if (threshold < 0) return 'Порог не может быть отрицательным.'
  if (threshold > THRESHOLD_MAX) return 'Порог слишком большой.'
  return ''
}

function toNumber(value) {
  if (value === '' || value === null || value === undefined) return NaN
  return typeof value === 'number' ? value : Number(value)
}

// Ticking adds at the end, unticking removes; entries the dialog does not
// list are kept as they are.
export function toggleIn(list, item, on) {
  const rest = list.filter((x) => x !== item)
  return on ? [...rest, item] : rest
}

// The attach dialog's server name after an inspection suggested one.
export function nameAfterInspect(typed, manual, suggestion) {
  const t = String(typed ?? '')
  if (!manual || !t.trim() || t === suggestion) return { name: suggestion ?? '', manual: false }
  return { name: t, manual: true }
}

// The name sent when attaching: empty lets the store pick it.
export function attachName(typed, manual, suggestion) {
  const t = String(typed ?? '').trim()
  if (!manual || !t || t === suggestion) return ''
  return t
}

export const LOCAL_STATES = {
  missing: { text: 'у вас нет', badge: 'нет', tone: 'badge-neutral' },
  same: { text: 'такая же', badge: 'совпадает', tone: 'badge-success' },
  different: { text: 'другая', badge: 'отличается', tone: 'badge-warning' },
  unwatched: { text: 'не сохранён', badge: 'без версий', tone: 'badge-neutral' },
}
export const localState = (local) => LOCAL_STATES[local] ?? LOCAL_STATES.unwatched

export const ATTACH_MODES = [
  { mode: 'verify', heading: 'Только подключить', text: 'Папка станет сервером. Ничего не изменится.' },
  {
    mode: 'fill_missing',
    heading: 'Получить недостающее',
    text: 'Пути, которых здесь нет, будут записаны. Уже существующие файлы не трогаются.',
  },
  {
    mode: 'replace',
    heading: 'Заменить своими версиями из папки',
    text: 'Файлы этого компьютера будут переименованы с пометкой «локальная», а на их месте появятся файлы из папки. История сохранится как резервная копия.',
  },
]

export const canAttach = ({ record, saving, mode, confirmed }) => !!record && !saving && (mode !== 'replace' || confirmed)

// The changing mode's steps that are still to do: a new address, a new name.
export function folderServerSteps({ server, remembered, folder, record, name }) {
  const trimmed = String(name ?? '').trim()
  if (!trimmed) return { error: 'Нужно имя сервера.' }
  const steps = []
  if (folder.trim() !== remembered.url && record)
    steps.push({ kind: 'url', spec: { name: remembered.name, url: record.folder, username: '', secret: '', prefix: server.prefix ?? '' } })
  if (trimmed !== remembered.name) steps.push({ kind: 'rename', from: remembered.name, to: trimmed })
  return { steps }
}
