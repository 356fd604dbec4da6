// The page's one versions store: changes of the books, the status tree, the
// watch list, marks, sync states and the count of versions not uploaded yet,
// refreshed as a whole and shared by the sidebar and the dialogs.
import { computed, reactive, readonly } from 'vue'
import * as client from '../api/versions.js'
import { failureText } from '../api/versions.js'

export const REFRESH_FAILED = 'Не удалось обновить список изменений.'
import { within } from '../utils/tracking.js'

export const syncSeverity = {
  diverged: 5,
  unrelated: 5,
  rewritten_same_content: 5,
  behind: 4,
  remote_only: 3,
  ahead: 2,
  local_only: 1,
  up_to_date: 0,
}

// api: the client functions the store calls (tests hand in fakes).
export function createVersionsStore(api = client) {
  // error: why the last refresh could not read the lists ('' when it could);
  // the lists then are the ones read before, so the page must say so.
  const state = reactive({ status: [], tree: [], watched: [], marks: [], loading: false, syncStates: [], pending: null, error: '' })
  const totalChanges = computed(() => state.status.reduce((n, s) => n + (s.changes?.length ?? 0), 0))
  const hasChanges = computed(() => totalChanges.value > 0)

  // One refresh at a time; asks during a run collapse into one more run.
  let running = null
  let wanted = false
  let generation = 0

  async function loadSyncStates() {
    const gen = generation
    let states = []
    try {
      states = (await api.apiSyncStates()) ?? []
    } catch {
      states = []
    }
    if (gen === generation) state.syncStates = states
    let pending = null
    try {
      pending = await api.apiPendingUploads()
    } catch {
      pending = null
    }
    if (gen === generation) state.pending = pending ?? null
  }

  async function historyNote() {
    try {
      return (await api.apiHistoryNote?.()) || ''
    } catch {
      return ''
    }
  }

  async function runOnce() {
    const gen = generation
    state.loading = true
    let failure = null
    const one = (async () => {
      await loadSyncStates()
      try {
        const watched = await api.apiWatched()
        if (gen !== generation) return
        state.watched = watched ?? []
      } catch (err) {
        failure ??= err
        return
      }
      try {
        const marks = await api.apiMarks()
        if (gen === generation) state.marks = marks ?? []
      } catch (err) {
        if (err?.status === 404 && gen === generation) state.marks = []
      }
    })()
    const two = (async () => {
      try {
        const [status, tree] = await Promise.all([api.apiStatus(), api.apiStatusTree()])
        if (gen !== generation) return
        state.status = status ?? []
        state.tree = tree ?? []
      } catch (err) {
        // the old lists stay
        failure ??= err
      }
    })()
    await Promise.all([one, two])
    // With no store open every list answers "not enabled yet"; the reason
    // (a read-only folder, another window) is noted at start and shown
    // instead, so the writer knows why.
    const note = failure?.code === 'no_repository' ? await historyNote() : ''
    if (gen !== generation) return
    state.error = note || (failure ? failureText(failure, REFRESH_FAILED) : '')
    state.loading = false
  }

  async function refresh() {
    if (running) {
      wanted = true
      const gen = generation
      await running
      if (wanted && gen === generation && !running) {
        wanted = false
        return refresh()
      }
      return
    }
    running = runOnce()
    try {
      await running
    } finally {
      running = null
    }
  }

  async function act(request) {
    state.syncStates = []
    const reply = await request()
    await refresh()
    return reply
  }

  function resetVersions() {
    generation++
    running = null
    wanted = false
    Object.assign(state, { status: [], tree: [], watched: [], marks: [], loading: false, syncStates: [], pending: null, error: '' })
  }

  function syncStateOf(path) {
    let taken
    for (const record of state.syncStates) {
      if (record.path !== path) continue
      if (!taken) taken = record
      else {
        const a = syncSeverity[taken.state]
        const b = syncSeverity[record.state]
        if (a !== undefined && b !== undefined && b > a) taken = record
      }
    }
    return taken
  }

  const view = readonly(state)
  return {
    status: computed(() => view.status),
    tree: computed(() => view.tree),
    watched: computed(() => view.watched),
    marks: computed(() => view.marks),
    loading: computed(() => view.loading),
    error: computed(() => view.error),
    syncStates: computed(() => view.syncStates),
    pending: computed(() => view.pending),
    totalChanges,
    hasChanges,
    refresh,
    loadSyncStates,
    resetVersions,
    watchPath: (path) => act(() => api.apiWatch(path)),
    unwatchPath: (path) => act(() => api.apiUnwatch(path)),
    setMark: (path, on) => act(() => api.apiSetMark(path, on)),
    setRules: (path, rules) => act(() => api.apiSetExclusions(path, rules)),
    discard: (path) => act(() => api.apiDiscard(path)),
    watchOf: (path) => state.watched.find((e) => e.path === path),
    statusOf: (path) => state.status.find((s) => s.path === path),
    changesUnder: (path) => state.status.filter((s) => within(s.path, path)).flatMap((s) => s.changes ?? []),
    syncStateOf,
  }
}

let shared = null
export function useVersions() {
  if (!shared) shared = createVersionsStore()
  return shared
}
export const resetVersions = () => useVersions().resetVersions()
