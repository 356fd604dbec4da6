// The update and installed-version endpoints, and the small formatters their
// dialogs share. Failures are UpdateApiError with the server's plain-text
// message, the HTTP status (0 when the editor was unreachable) and the
// X-Install-Error-Code of a 409.
import { EPOCH_HEADER, getLibraryEpoch } from './http.js'

export class UpdateApiError extends Error {
  constructor(message, status = 0, code = '') {
    super(message)
    this.name = 'UpdateApiError'
    this.status = status
    this.code = code
  }
}

export const UNREACHABLE = 'Не удалось связаться с редактором. Проверьте, что он запущен.'
export const ACTION_FAILED = 'Не удалось выполнить действие. Повторите попытку.'

export async function updateRequest(url, options = {}) {
  let response
  try {
    response = await fetch(url, options)
  } catch {
    throw new UpdateApiError(UNREACHABLE, 0)
  }
  if (!response.ok) {
    const text = ((await response.text().catch(() => '')) || '').trim()
    throw new UpdateApiError(
      text || `Сервер ответил кодом ${response.status}.`,
      response.status,
      response.headers.get('X-Install-Error-Code') || '',
    )
  }
  return response.json()
}

// The install guard wants a JSON body and the page's epoch header on every
// state-changing request, bodyless ones included.
export function updateJSONRequest(url, method, body) {
  return updateRequest(url, {
    method,
    headers: { 'Content-Type': 'application/json', [EPOCH_HEADER]: getLibraryEpoch() || '-' },
    body: JSON.stringify(body ?? {}),
  })
}

const enc = encodeURIComponent

export const apiUpdateState = () => updateRequest('/api/update')
export const apiUpdateCheck = () => updateRequest('/api/update/check', { method: 'POST' })
export const apiAppVersion = () => updateRequest('/api/app/version')
export const apiAppVersions = () => updateRequest('/api/app/versions')
export const apiDownloadStart = (version) => updateJSONRequest('/api/update/download', 'POST', { version })
export const apiDownloadStatus = (version) => updateRequest(`/api/update/download?version=${enc(version)}`)
export const apiDownloadCancel = () => updateJSONRequest('/api/update/download/cancel', 'POST', {})
export const apiUpdateApply = (version, restart) =>
  updateJSONRequest('/api/update/apply', 'POST', { version, restart: !!restart })
export const apiLaunchVersion = (version) => updateJSONRequest('/api/app/versions/launch', 'POST', { version })
export const apiRemoveVersion = (version) => updateJSONRequest(`/api/app/versions/${enc(version)}`, 'DELETE')
export const apiResaveVersion = (version) => updateJSONRequest(`/api/app/versions/${enc(version)}/resave`, 'POST')
export const apiRestoreConfig = (version) =>
  updateJSONRequest(`/api/app/versions/${enc(version)}/restore-config`, 'POST')

export async function openExternal(url) {
  const response = await fetch('/api/system/open-url', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url }),
  })
  if (!response.ok) throw new Error(`Сервер не смог открыть ссылку (${response.status}).`)
}

export const isResaveConflict = (err) => err instanceof UpdateApiError && err.code === 'resave'

export const errorText = (err) => (err && err.message) || ACTION_FAILED

const UNITS = ['Б', 'КБ', 'МБ', 'ГБ']

export function formatSize(bytes) {
  let value = Number(bytes)
  if (!Number.isFinite(value) || value <= 0) return '0 Б'
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  const whole = unit === 0 || value >= 100 || Number.isInteger(value)
  const text = whole ? String(Math.round(value)) : value.toFixed(1).replace('.', ',')
  return `${text} ${UNITS[unit]}`
}

const pad = (n) => String(n).padStart(2, '0')

export function formatDate(text) {
  if (!text) return 'дата неизвестна'
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(text))
  if (m) return `${m[3]}.${m[2]}.${m[1]}`
  const d = new Date(text)
  if (Number.isNaN(d.getTime())) return 'дата неизвестна'
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`
}

const CHECK_ERRORS = [
  [['signature'], 'Подпись обновления не проверена'],
  [['404', 'not found'], 'Сервер обновлений не нашёл файл'],
  [['timeout', 'deadline', 'timed out', 'exceeded'], 'Сервер обновлений не ответил вовремя'],
  [['parse', 'invalid character', 'malformed', 'unsupported manifest schema'], 'Манифест обновлений повреждён'],
  [
    ['connection', 'dial', 'no such host', 'lookup', 'refused', 'resolve', 'network', 'eof'],
    'Сервер обновлений не отвечает',
  ],
]

export function describeCheckError(text) {
  const lowered = String(text || '').toLowerCase()
  const row = CHECK_ERRORS.find(([needles]) => needles.some((n) => lowered.includes(n)))
  return row ? row[1] : 'Не удалось проверить обновления'
}

export function versionLine(stamp) {
  if (!stamp || stamp.release === false) return 'Версия dev'
  const [year, month, day] = String(stamp.buildDate || '').split('-')
  if (!year || !month || !day) return `Версия ${stamp.version}`
  return `Версия ${stamp.version} от ${day}.${month}.${year}`
}
