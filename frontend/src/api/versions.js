// The page's client of the version store, the servers and synchronisation.
// Every function gives the parsed JSON reply (nothing for a 204) and fails
// only with a VersionError carrying the Russian text to show. The page's
// global fetch adds the library epoch to these requests.

export class VersionError extends Error {
  constructor(code, message, status) {
    super(message)
    this.name = 'VersionError'
    this.code = code
    this.status = status
  }
}

const UNREACHABLE = 'Не удалось связаться с редактором. Проверьте, что он запущен.'

function fallbackText(status) {
  if (status === 404) return 'Не найдено.'
  if (status === 409) return 'Действие не выполнено: есть более новый вариант.'
  return 'Не удалось выполнить действие с версиями.'
}

export async function versionRequest(url, init) {
  let response
  try {
    response = await fetch(url, init)
  } catch {
    throw new VersionError('internal', UNREACHABLE, 0)
  }
  if (response.status < 200 || response.status > 299) {
    let record = {}
    try {
      const text = await response.text()
      const parsed = text ? JSON.parse(text) : {}
      if (parsed && typeof parsed === 'object') record = parsed
    } catch {
      record = {}
    }
    throw new VersionError(record.code || 'internal', record.message || fallbackText(response.status), response.status)
  }
  if (response.status === 204) return undefined
  return response.json()
}

export const jsonRequest = (method, body) => ({
  method,
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
})

export function versionQuery(record) {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(record)) {
    if (value === undefined || value === '' || value === false) continue
    params.append(key, value === true ? 'true' : String(value))
  }
  const text = params.toString()
  return text ? `?${text}` : ''
}

const V = '/api/versions'
const get = (url, query = {}) => versionRequest(url + versionQuery(query))
const post = (url, body) => versionRequest(url, jsonRequest('POST', body))
const remote = (name) => `/api/remotes/${encodeURIComponent(name)}`

export const apiStatus = () => get(`${V}/status`)
export const apiStatusTree = () => get(`${V}/status/tree`)
export const apiWatched = () => get(`${V}/watch`)
export const apiWatch = (path) => post(`${V}/watch`, { path })
export const apiUnwatch = (path) => versionRequest(`${V}/watch` + versionQuery({ path }), { method: 'DELETE' })
export const apiMarks = () => get(`${V}/marks`)
export const apiSetMark = (path, on) => post(`${V}/marks`, { path, on })

// Saving a path with nothing new is no failure for the page: the answer tells
// whether the path is under versions now, with no new version.
export async function apiCreateVersion(path, title) {
  try {
    return await post(V, { path, title })
  } catch (err) {
    if (!(err instanceof VersionError) || err.code !== 'no_changes') throw err
    let list = []
    try {
      list = (await apiWatched()) || []
    } catch {
      list = []
    }
    return { watched: list.some((e) => e.path === path), versions: [] }
  }
}

export const apiHistory = (path, page = 0, perPage = 0) => get(V, { path, page, perPage })
export const apiAllVersions = ({ page, perPage, path, title, localOnly } = {}) =>
  get(`${V}/all`, { page, perPage, path, title, localOnly })
export const apiFileTimeline = (file, { onlyChanged, page, perPage } = {}) =>
  get(`${V}/file`, { file, onlyChanged, page, perPage })
export const apiDiff = (path, from, to) => get(`${V}/diff`, { path, from, to })
export const apiFileDiff = (file, fromSource, fromHash, toSource, toHash) =>
  get(`${V}/file/diff`, { file, fromSource, fromHash, toSource, toHash })
export const apiRestore = (path, hash) => post(`${V}/restore`, { path, hash })
export const apiRestoreFile = (path, file, hash) => post(`${V}/file/restore`, { path, file, hash })
export const apiDiscard = (path) => post(`${V}/discard`, { path })
export const apiPrunePreview = (path, policy) => post(`${V}/prune/preview`, { path, policy })
export const apiPrune = (path, policy) => post(`${V}/prune`, { path, policy })
export const apiBackups = (path) => get(`${V}/backups`, { path })
export const apiReclaim = (path, backups) => post(`${V}/reclaim`, { path, backups })
export const apiEstimate = (path) => get(`${V}/estimate`, { path })
export const apiExclusions = (path) => get(`${V}/exclusions`, { path })
export const apiSetExclusions = (path, rules) =>
  versionRequest(
    `${V}/exclusions`,
    jsonRequest('PUT', { path, exclude: rules.exclude, mediaImages: rules.mediaImages, mediaVideo: rules.mediaVideo }),
  )

export const apiRemotes = () => get('/api/remotes')
export const apiAddRemote = (spec) => post('/api/remotes', spec)
export const apiUpdateRemote = (spec) => versionRequest(remote(spec.name), jsonRequest('PUT', spec))
export const apiDeleteRemote = (name) => versionRequest(remote(name), { method: 'DELETE' })
export const apiTestRemote = (name) => versionRequest(`${remote(name)}/test`, { method: 'POST' })
export const apiRenameRemote = (name, to) => post(`${remote(name)}/rename`, { to })

export const apiSyncStates = (remoteName) => get(`${V}/sync`, { remote: remoteName })
export const apiFetch = (remoteName, paths) => post(`${V}/fetch`, { remote: remoteName, paths })
export const apiPush = (remoteName, paths) => post(`${V}/push`, { remote: remoteName, paths })
export const apiAutosaveSettings = () => get(`${V}/autosave`)
export const apiSetAutosaveSettings = (settings) => post(`${V}/autosave`, settings)
export const apiAutosaveNotes = () => get(`${V}/autosave/notes`)
// What the store repaired at start (or since) without recovering it whole:
// a list of texts for the writer, kept while the library is open.
export const apiStoreNotices = () => get(`${V}/notices`)
export const apiSetPinned = (hash, pinned) => post(`${V}/pin`, { hash, pinned })
export const apiDeleteVersion = (path, hash) => post(`${V}/delete`, { path, hash })
export const apiPendingUploads = () => get(`${V}/pending`)
export const apiRefreshUploadStatus = (paths) => post(`${V}/upload-status`, { paths })
export const apiDivergencePreview = (remoteName, path) => post(`${V}/divergence/preview`, { remote: remoteName, path })
export const apiResolveDivergence = (remoteName, path, choice, token, sibling) =>
  post(`${V}/divergence`, { remote: remoteName, path, choice, token, sibling })
export const apiTakePreview = (remoteName, path) => post(`${V}/take/preview`, { remote: remoteName, path })
export const apiRemoteIndex = (remoteName) => get(`${V}/remote-index`, { remote: remoteName })
export const apiOpenRemotePreview = (remoteName, path, kind) => post(`${V}/remote-preview`, { remote: remoteName, path, kind })
export const apiRemotePreviewHistory = (token, page, perPage) => get(`${V}/remote-preview/history`, { token, page, perPage })
export const apiRemotePreviewDiff = (token, from, to) => get(`${V}/remote-preview/diff`, { token, from, to })
export const apiCloseRemotePreview = (token) =>
  versionRequest(`${V}/remote-preview` + versionQuery({ token }), { method: 'DELETE' })
export const apiFolderWipeStates = () => get(`${V}/folder-wipe`)
export const apiAnswerFolderWipe = (remoteName, keep) => post(`${V}/folder-wipe`, { remote: remoteName, keep })
export const apiMaterialise = (remoteName, path) => post(`${V}/materialise`, { remote: remoteName, path })
export const apiPickFolder = () => post('/api/system/pick-folder', {})
export const apiAttachPreview = (folder) => get(`${V}/attach/preview`, { folder })
export const apiAttach = (folder, name, mode) => post(`${V}/attach`, { folder, name, mode })
// Why the library has no version history in this window (the store could
// not be opened at start, or another window holds it); '' when nothing is
// noted. It is kept with the installed versions.
export async function apiHistoryNote() {
  const reply = await get('/api/app/versions')
  return typeof reply?.historyUnavailable === 'string' ? reply.historyUnavailable.trim() : ''
}
export const apiBackupVersions = (path, ref) => get(`${V}/backup`, { path, ref })
export const apiRestoreFromBackup = (path, ref, hash) => post(`${V}/backup/restore`, { path, ref, hash })

// The text to show for a failure: the VersionError's own, else the caller's.
export const failureText = (err, fallback) => (err instanceof VersionError ? err.message : fallback)
