// The interface session (GET/PUT /api/session): per-browser view state that
// is mirrored to the server so it survives a new browser profile. A PUT
// replaces the whole record, so changes are merged into the record as loaded
// and sent 150 ms after the last one.
import { libraryFetch } from '../api/http.js'

const DELAY_MS = 150

const state = {
  record: {},
  loaded: false,
  timer: null,
  dirty: false,
}

export async function loadSession() {
  try {
    const response = await libraryFetch('/api/session')
    if (response.ok) {
      const body = await response.json()
      state.record = body && typeof body === 'object' && !Array.isArray(body) ? body : {}
      // Changes made while the session was loading win over the stored ones.
      applyPatch(state.record, patch)
      state.loaded = true
      if (state.dirty) schedule()
    }
  } catch (err) {
    console.warn('Failed to load session:', err)
  }
  return state.record
}

let patch = {}

function applyPatch(record, fields) {
  for (const [key, value] of Object.entries(fields)) {
    if (value === undefined) delete record[key]
    else record[key] = value
  }
}

function schedule() {
  clearTimeout(state.timer)
  state.timer = setTimeout(() => {
    state.timer = null
    send()
  }, DELAY_MS)
}

// The names the settings dialogs and themes use for the same operations.
export const persistSession = (part) => mergeSession(part)
export const isSessionLoaded = () => state.loaded

export function getSession() {
  return state.record
}

function send({ keepalive = false } = {}) {
  if (!state.loaded) return Promise.resolve(false)
  state.dirty = false
  patch = {}
  return libraryFetch('/api/session', {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(state.record),
    keepalive,
  })
    .then((r) => {
      if (!r.ok) throw new Error(`HTTP ${r.status}`)
      return true
    })
    .catch((err) => {
      console.warn('Failed to persist session:', err)
      // Still unsaved: the flush when the page goes away sends it again.
      state.dirty = true
      return false
    })
}

// Merges fields into the session; a field set to undefined is removed.
export function mergeSession(fields) {
  applyPatch(state.record, fields)
  Object.assign(patch, fields)
  state.dirty = true
  schedule()
}

// Sends a pending change at once. When the page unloads, the debounce timer
// would never fire, so the request goes out with keepalive, which lets it
// outlive the page.
export function flushSession({ keepalive = false } = {}) {
  if (state.timer) {
    clearTimeout(state.timer)
    state.timer = null
  }
  if (!state.dirty) return Promise.resolve(true)
  return send({ keepalive })
}

export function resetSessionForTests() {
  clearTimeout(state.timer)
  state.record = {}
  state.loaded = false
  state.timer = null
  state.dirty = false
  patch = {}
}
