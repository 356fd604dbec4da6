import { describe, expect, it, vi } from 'vitest'
import { createVersionsStore } from './versions.js'
import { VersionError } from '../api/versions.js'

function fakeApi(over = {}) {
  return {
    apiSyncStates: vi.fn(async () => []),
    apiPendingUploads: vi.fn(async () => ({ count: 0, capped: false })),
    apiWatched: vi.fn(async () => [{ path: 'Книга', kind: 'dir', rules: { exclude: [] } }]),
    apiMarks: vi.fn(async () => [{ path: 'Книга/a' }]),
    apiStatus: vi.fn(async () => [{ path: 'Книга', changes: [{ path: 'Книга/a', change: 'added' }, { path: 'Книга/b', change: 'modified' }] }]),
    apiStatusTree: vi.fn(async () => [{ path: 'Книга', kind: 'dir', watched: true, aggregate: 2 }]),
    apiWatch: vi.fn(async () => ({})),
    ...over,
  }
}

const deferred = () => {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

describe('versions store', () => {
  it('reads the whole state and derives the change count', async () => {
    const s = createVersionsStore(fakeApi())
    await s.refresh()
    expect(s.totalChanges.value).toBe(2)
    expect(s.hasChanges.value).toBe(true)
    expect(s.watchOf('Книга')?.kind).toBe('dir')
    expect(s.changesUnder('Книга').map((c) => c.path)).toEqual(['Книга/a', 'Книга/b'])
    expect(s.loading.value).toBe(false)
  })

  it('runs exactly one more refresh for ten asks during a run', async () => {
    const gate = deferred()
    const api = fakeApi({ apiStatus: vi.fn().mockReturnValueOnce(gate.promise).mockResolvedValue([]) })
    const s = createVersionsStore(api)
    const first = s.refresh()
    const more = Array.from({ length: 10 }, () => s.refresh())
    gate.resolve([])
    await Promise.all([first, ...more])
    expect(api.apiStatus).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['404 gives an empty list', new VersionError('not_watched', 'x', 404), []],
    ['other failures keep the old list', new VersionError('internal', 'x', 500), [{ path: 'Книга/a' }]],
  ])('marks: %s', async (_, failure, marks) => {
    const api = fakeApi()
    const s = createVersionsStore(api)
    await s.refresh()
    api.apiMarks.mockRejectedValueOnce(failure)
    await s.refresh()
    expect(s.marks.value).toEqual(marks)
  })

  it('keeps the status of a failed read and empties the sync states of a failed one', async () => {
    const api = fakeApi({ apiSyncStates: vi.fn(async () => [{ path: 'Книга', state: 'ahead' }]) })
    const s = createVersionsStore(api)
    await s.refresh()
    api.apiStatusTree.mockRejectedValueOnce(new VersionError('internal', 'x', 500))
    api.apiSyncStates.mockRejectedValueOnce(new Error('x'))
    api.apiPendingUploads.mockRejectedValueOnce(new Error('x'))
    await s.refresh()
    expect(s.status.value).toHaveLength(1)
    expect(s.syncStates.value).toEqual([])
    expect(s.pending.value).toBeNull()
  })

  // Old lists kept after a failed read are said to be old: the failure is
  // shown until a refresh reads them again.
  it.each([
    ['the tree', 'apiStatusTree', new VersionError('internal', 'Не удалось связаться с редактором.', 0), 'Не удалось связаться с редактором.'],
    ['the watch list', 'apiWatched', new TypeError('Failed to fetch'), 'Не удалось обновить список изменений.'],
  ])('a failed read of %s is told until a refresh succeeds', async (_, call, failure, shown) => {
    const api = fakeApi()
    const s = createVersionsStore(api)
    await s.refresh()
    expect(s.error.value).toBe('')
    api[call].mockRejectedValueOnce(failure)
    await s.refresh()
    expect(s.error.value).toBe(shown)
    expect(s.tree.value).toHaveLength(1)
    await s.refresh()
    expect(s.error.value).toBe('')
  })

  // A library whose store could not be opened answers every list with
  // "not enabled yet"; the note made at start says why.
  it.each([
    ['the noted cause', async () => 'История версий недоступна: не удалось открыть хранилище: Read-only file system', 'История версий недоступна: не удалось открыть хранилище: Read-only file system'],
    ['the answer when nothing is noted', async () => '', 'Версии ещё не включены для этой библиотеки.'],
    ['the answer when the note cannot be read', async () => Promise.reject(new Error('x')), 'Версии ещё не включены для этой библиотеки.'],
  ])('with no store open the panel shows %s', async (_, note, shown) => {
    const closed = () => Promise.reject(new VersionError('no_repository', 'Версии ещё не включены для этой библиотеки.', 503))
    const api = fakeApi({ apiWatched: vi.fn(closed), apiStatus: vi.fn(closed), apiStatusTree: vi.fn(closed), apiHistoryNote: vi.fn(note) })
    const s = createVersionsStore(api)
    await s.refresh()
    expect(s.error.value).toBe(shown)
    expect(s.loading.value).toBe(false)
  })

  it.each([
    [['ahead', 'behind'], 'behind'],
    [['diverged', 'unrelated'], 'diverged'],
    [['up_to_date', 'strange'], 'up_to_date'],
    [['local_only', 'remote_only', 'ahead'], 'remote_only'],
  ])('the sync state of %j is %s', async (states, shown) => {
    const api = fakeApi({ apiSyncStates: vi.fn(async () => states.map((state, i) => ({ path: 'Книга', remote: `s${i}`, state }))) })
    const s = createVersionsStore(api)
    await s.loadSyncStates()
    expect(s.syncStateOf('Книга').state).toBe(shown)
    expect(s.syncStateOf('Другая')).toBeUndefined()
  })

  it('an action empties the sync states, refreshes on success and passes a failure on without one', async () => {
    const api = fakeApi({ apiSyncStates: vi.fn(async () => [{ path: 'Книга', state: 'ahead' }]) })
    const s = createVersionsStore(api)
    await s.refresh()
    api.apiWatch.mockRejectedValueOnce(new VersionError('bad', 'Плохо.', 400))
    await expect(s.watchPath('x')).rejects.toMatchObject({ code: 'bad' })
    expect(s.syncStates.value).toEqual([])
    expect(api.apiStatus).toHaveBeenCalledTimes(1)
    await s.watchPath('x')
    expect(api.apiStatus).toHaveBeenCalledTimes(2)
  })

  it('a reset forgets the running refresh: its late replies do not come back', async () => {
    const gate = deferred()
    const api = fakeApi({ apiStatus: vi.fn().mockReturnValueOnce(gate.promise) })
    const s = createVersionsStore(api)
    const running = s.refresh()
    s.resetVersions()
    gate.resolve([{ path: 'old', changes: [{}] }])
    await running
    expect(s.status.value).toEqual([])
    expect(s.loading.value).toBe(false)
  })
})
