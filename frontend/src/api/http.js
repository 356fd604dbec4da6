// Library-epoch-aware requests.
//
// The server names the library it currently serves with an epoch token and
// refuses library requests that carry a stale one (409 plus
// X-Quorvel-Library-Changed: true). A page loaded before the library folder was
// switched in another window still holds paths of the old library, so every
// library request of this page carries the epoch it got from GET /api/config,
// and the first refusal is reported once so that the shell can ask the user to
// reload.

export const EPOCH_HEADER = 'X-Quorvel-Library-Epoch'
export const CHANGED_HEADER = 'X-Quorvel-Library-Changed'

export const LIBRARY_CHANGED_MESSAGE =
  'Библиотека изменилась в другом окне. Эта вкладка больше не может читать и сохранять файлы. ' +
  'Скопируйте несохранённый текст и перезагрузите редактор.'

export class LibraryChangedError extends Error {
  constructor(response) {
    super(LIBRARY_CHANGED_MESSAGE)
    this.name = 'LibraryChangedError'
    this.response = response
  }
}

// Settings, configuration, updates and desktop endpoints belong to the
// installation, not to the library, and must keep working after a switch, so
// they never carry the epoch.
const LIBRARY_PATHS = ['/api/versions', '/api/remotes', '/api/search', '/api/session']
const LIBRARY_PREFIXES = [
  '/api/versions/',
  '/api/remotes/',
  '/api/ai/check',
  '/api/files/',
  '/api/folders/',
  '/api/links/',
]

const state = {
  epoch: '',
  onChanged: null,
  changed: false,
  nativeFetch: null,
}

export const DOCUMENTS_DIR_KEY = 'DOCUMENTS_DIR'

export function isLibraryScoped(url) {
  if (typeof url !== 'string') return false
  const path = url.split('?', 1)[0]
  return LIBRARY_PATHS.includes(path) || LIBRARY_PREFIXES.some((p) => path.startsWith(p))
}

// Learning a new epoch re-arms the report; hearing the same one again (the
// shell reloads the configuration at start) does not, or the user would be
// told twice about one change.
export function setLibraryEpoch(epoch) {
  const next = typeof epoch === 'string' ? epoch : ''
  if (next !== state.epoch) state.changed = false
  state.epoch = next
}

export function getLibraryEpoch() {
  return state.epoch
}

// The callback is told about the first refusal of the current epoch. Returning
// false means "expected, keep reporting" (the page is switching the library
// itself); anything else marks the library as changed.
export function onLibraryChanged(callback) {
  state.onChanged = typeof callback === 'function' ? callback : null
  state.changed = false
}

export function isLibraryChanged() {
  return state.changed
}

function urlOf(input) {
  if (typeof input === 'string') return input
  if (input instanceof URL) return input.href
  if (input && typeof input.url === 'string') return input.url
  return ''
}

function isRefusal(response) {
  return response.status === 409 && response.headers.get(CHANGED_HEADER) === 'true'
}

// Drop-in replacement of fetch: the answer is returned unchanged, so a caller
// that reads status codes sees the 409 like any other failure.
export async function libraryFetch(input, init) {
  let options = init
  if (state.epoch && isLibraryScoped(urlOf(input))) {
    const headers = new Headers(init?.headers)
    headers.set(EPOCH_HEADER, state.epoch)
    options = { ...init, headers }
  }
  const send = state.nativeFetch ?? globalThis.fetch
  const response = await send(input, options)
  if (isRefusal(response) && !state.changed) {
    const answer = state.onChanged ? state.onChanged() : true
    if (answer !== false) state.changed = true
  }
  return response
}

// Like libraryFetch, but a refusal for a changed library rejects, so that
// callers which only look at the happy path cannot mistake it for data.
export async function apiFetch(input, init) {
  const response = await libraryFetch(input, init)
  if (isRefusal(response)) throw new LibraryChangedError(response)
  return response
}

// Puts libraryFetch in place of the global fetch so that components and
// libraries that call fetch directly carry the epoch too. Only the first call
// counts: a second one would wrap the wrapper and recurse forever.
export function installLibraryFetch() {
  if (state.nativeFetch) return
  state.nativeFetch = globalThis.fetch.bind(globalThis)
  globalThis.fetch = libraryFetch
}

// The step before `.env` changes are saved. A change of the library folder
// first gives the user the chance to save unsaved tabs into the current
// library; answering false keeps the settings unsaved.
export async function beforeLibraryChange(ctx, changes) {
  if (!changes || !Object.prototype.hasOwnProperty.call(changes, DOCUMENTS_DIR_KEY)) return true
  ctx.cancelAutoSaveTimers()
  if (!ctx.tabs().some((t) => t.isDirty)) return true
  const answer = await ctx.ask()
  if (answer === 'discard') return true
  if (answer === 'save') {
    const result = await ctx.flushAll()
    if (result?.ok) return true
  }
  ctx.rescheduleAutoSave()
  return false
}

// The step after `.env` changes were saved. After a switch nothing of the old
// library may stay on the page: tabs, their session, expanded folders,
// selection, bookmarks and versions data all name paths that no longer exist.
//
// Only a switch made here moves the page to another epoch. Saving other
// settings keeps the epoch the page has: a page that was told the library
// changed in another window must not start writing its old tabs into the new
// library just because its settings were saved.
export async function afterLibraryChange(ctx, result) {
  const switched = result?.librarySwitched === true
  if (typeof result?.libraryEpoch === 'string' && result.libraryEpoch) setLibraryEpoch(result.libraryEpoch)
  await ctx.reloadConfig?.({ adoptEpoch: switched })
  if (!switched) {
    ctx.rescheduleAutoSave()
    ctx.refreshVersions()
    return
  }
  ctx.closeAllTabs()
  ctx.clearSessionTabs()
  ctx.clearExpandedFolders()
  ctx.clearSelection()
  ctx.invalidateBookmarks()
  ctx.resetVersions()
  await ctx.reloadTree()
  ctx.refreshVersions()
}
