import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const EPOCH = '0123456789abcdef0123456789abcdef'

function reply(status = 200, headers = {}, body = '') {
  return new Response(body, { status, headers })
}

function configReply(epoch = EPOCH) {
  return reply(200, { 'Content-Type': 'application/json' },
    JSON.stringify({ useAI: false, autoSave: true, libraryEpoch: epoch }))
}

function refusal() {
  return reply(409, { 'X-Quorvel-Library-Changed': 'true' }, 'library changed')
}

// The layer keeps page-wide state (epoch, reported flag, the kept native
// fetch), so every test gets fresh modules and its own stubbed fetch.
let http
let getConfig
let fetchStub

beforeEach(async () => {
  vi.resetModules()
  fetchStub = vi.fn(async (url) => (url === '/api/config' ? configReply() : reply()))
  vi.stubGlobal('fetch', fetchStub)
  http = await import('./http.js')
  ;({ getConfig } = await import('./config.js'))
})

afterEach(() => {
  vi.unstubAllGlobals()
})

function sentEpoch(call = fetchStub.mock.calls.at(-1)) {
  const init = call[1]
  return init?.headers ? new Headers(init.headers).get('X-Quorvel-Library-Epoch') : null
}

describe('epoch header', () => {
  it('is not sent before the config was loaded', async () => {
    await http.apiFetch('/api/files/tree')
    expect(sentEpoch()).toBeNull()
  })

  it.each([
    ['/api/files/tree', true],
    ['/api/files/read?path=a/b.html', true],
    ['/api/folders/create', true],
    ['/api/links/scrape', true],
    ['/api/session', true],
    ['/api/search?q=кот', true],
    ['/api/versions', true],
    ['/api/versions/history?path=x', true],
    ['/api/remotes', true],
    ['/api/ai/check', true],
    // installation-wide endpoints must keep working after a library switch
    ['/api/config', false],
    ['/api/settings', false],
    ['/api/appenv', false],
    ['/api/update', false],
    ['/api/app/version', false],
    ['/api/system/open-url', false],
    ['/api/sessionx', false],
    ['/api/versionsx', false],
    ['/assets/index.js', false],
    // only relative addresses are library requests
    ['http://127.0.0.1:8080/api/files/tree', false],
  ])('%s carries it: %s', async (url, carries) => {
    await getConfig()
    await http.apiFetch(url)
    expect(sentEpoch()).toBe(carries ? EPOCH : null)
  })

  it('replaces a stale value and keeps the caller’s other headers and options', async () => {
    await getConfig()
    const init = {
      method: 'POST',
      body: 'text',
      headers: { 'X-Quorvel-Library-Epoch': 'old', 'Content-Type': 'text/plain' },
    }
    await http.apiFetch('/api/files/write?path=a.html', init)
    const sent = fetchStub.mock.calls.at(-1)[1]
    expect(sent.method).toBe('POST')
    expect(sent.body).toBe('text')
    expect(new Headers(sent.headers).get('Content-Type')).toBe('text/plain')
    expect(sentEpoch()).toBe(EPOCH)
    expect(init.headers['X-Quorvel-Library-Epoch']).toBe('old')
  })

  it('is sent by the global fetch once installed, even when installed twice', async () => {
    http.installLibraryFetch()
    http.installLibraryFetch()
    await getConfig()
    await fetch('/api/files/tree')
    expect(fetchStub).toHaveBeenCalledTimes(2)
    expect(sentEpoch()).toBe(EPOCH)
  })
})

describe('library changed refusal', () => {
  it.each([
    ['409 with the changed header', refusal, true],
    ['409 without it', () => reply(409, {}, 'conflict'), false],
    ['409 with another value', () => reply(409, { 'X-Quorvel-Library-Changed': 'false' }), false],
    ['500 with the changed header', () => reply(500, { 'X-Quorvel-Library-Changed': 'true' }), false],
  ])('%s: changed=%s', async (_, answer, changed) => {
    await getConfig()
    fetchStub.mockImplementationOnce(async () => answer())
    const result = http.apiFetch('/api/files/tree')
    if (changed) {
      await expect(result).rejects.toBeInstanceOf(http.LibraryChangedError)
    } else {
      const response = await result
      expect(response.status).toBe(answer().status)
    }
    expect(http.isLibraryChanged()).toBe(changed)
  })

  it('is reported once per epoch, and again after a new epoch', async () => {
    const told = vi.fn(() => true)
    http.onLibraryChanged(told)
    fetchStub.mockImplementation(async () => refusal())
    await expect(http.apiFetch('/api/files/tree')).rejects.toThrow('Библиотека изменилась')
    await expect(http.apiFetch('/api/session')).rejects.toThrow()
    expect(told).toHaveBeenCalledTimes(1)

    http.setLibraryEpoch('ffffffffffffffffffffffffffffffff')
    expect(http.isLibraryChanged()).toBe(false)
    await expect(http.apiFetch('/api/files/tree')).rejects.toThrow()
    expect(told).toHaveBeenCalledTimes(2)
  })

  it('keeps reporting while the callback says the refusal was expected', async () => {
    const told = vi.fn(() => false)
    http.onLibraryChanged(told)
    fetchStub.mockImplementation(async () => refusal())
    await http.libraryFetch('/api/files/tree')
    await http.libraryFetch('/api/files/tree')
    expect(told).toHaveBeenCalledTimes(2)
    expect(http.isLibraryChanged()).toBe(false)
  })

  it('reaches plain fetch callers as an ordinary 409 answer', async () => {
    fetchStub.mockImplementation(async () => refusal())
    const response = await http.libraryFetch('/api/files/tree')
    expect(response.status).toBe(409)
    expect(await response.text()).toBe('library changed')
    expect(http.isLibraryChanged()).toBe(true)
  })
})

describe('library folder change', () => {
  function context(tabs, { answer = 'save', flushOk = true } = {}) {
    const calls = []
    const note = (name, value) => () => {
      calls.push(name)
      return value
    }
    return {
      calls,
      tabs: () => tabs,
      ask: vi.fn(async () => answer),
      flushAll: vi.fn(async () => ({ ok: flushOk, failed: [] })),
      cancelAutoSaveTimers: note('cancel'),
      rescheduleAutoSave: note('reschedule'),
      closeAllTabs: note('closeAllTabs'),
      clearSessionTabs: note('clearSessionTabs'),
      clearExpandedFolders: note('clearExpandedFolders'),
      clearSelection: note('clearSelection'),
      invalidateBookmarks: note('invalidateBookmarks'),
      reloadTree: note('reloadTree'),
      resetVersions: note('resetVersions'),
      refreshVersions: note('refreshVersions'),
    }
  }

  it.each([
    ['another key only', { PORT: '9000' }, [{ isDirty: true }], 'save', true, false],
    ['no dirty tab', { DOCUMENTS_DIR: '/x' }, [{ isDirty: false }], 'cancel', true, false],
    ['cancel', { DOCUMENTS_DIR: '/x' }, [{ isDirty: true }], 'cancel', false, true],
    ['discard', { DOCUMENTS_DIR: '/x' }, [{ isDirty: true }], 'discard', true, true],
    ['save', { DOCUMENTS_DIR: '/x' }, [{ isDirty: true }], 'save', true, true],
  ])('before: %s', async (_, changes, tabs, answer, expected, asked) => {
    const ctx = context(tabs, { answer })
    expect(await http.beforeLibraryChange(ctx, changes)).toBe(expected)
    expect(ctx.ask).toHaveBeenCalledTimes(asked ? 1 : 0)
    expect(ctx.flushAll).toHaveBeenCalledTimes(answer === 'save' && asked ? 1 : 0)
  })

  it('before: a failed save of all tabs keeps the settings unsaved and restarts autosave', async () => {
    const ctx = context([{ isDirty: true }], { flushOk: false })
    expect(await http.beforeLibraryChange(ctx, { DOCUMENTS_DIR: '/x' })).toBe(false)
    expect(ctx.calls).toEqual(['cancel', 'reschedule'])
  })

  it('after a switch clears everything of the old library, in order, with the new epoch', async () => {
    const ctx = context([])
    await http.afterLibraryChange(ctx, { librarySwitched: true, libraryEpoch: 'e2' })
    expect(http.getLibraryEpoch()).toBe('e2')
    expect(ctx.calls).toEqual([
      'closeAllTabs',
      'clearSessionTabs',
      'clearExpandedFolders',
      'clearSelection',
      'invalidateBookmarks',
      'resetVersions',
      'reloadTree',
      'refreshVersions',
    ])
  })

  it('after a save without a switch only restarts autosave', async () => {
    const ctx = context([])
    await http.afterLibraryChange(ctx, {})
    expect(ctx.calls).toEqual(['reschedule', 'refreshVersions'])
  })

  // Another window switched the library; this page was told and then saves
  // some other setting. The server's configuration names the new epoch now.
  it.each([
    ['a save without a switch keeps the stale epoch and the report made', { librarySwitched: false, libraryEpoch: '' }, EPOCH, 1],
    ['a switch made here takes the new epoch', { librarySwitched: true, libraryEpoch: 'e2' }, 'e2', 2],
  ])('%s', async (_, result, epoch, told) => {
    const onChanged = vi.fn(() => true)
    http.onLibraryChanged(onChanged)
    await getConfig()
    fetchStub.mockImplementation(async (url) => (url === '/api/config' ? configReply('e2') : refusal()))
    await http.libraryFetch('/api/files/tree')
    const ctx = { ...context([]), reloadConfig: (options) => getConfig(options) }
    await http.afterLibraryChange(ctx, result)
    expect(http.getLibraryEpoch()).toBe(epoch)
    await http.libraryFetch('/api/files/write?path=a.html', { method: 'POST', body: 'x' })
    expect(sentEpoch()).toBe(epoch)
    expect(onChanged).toHaveBeenCalledTimes(told)
  })

  it('hearing the same epoch again does not re-arm the report', async () => {
    const told = vi.fn(() => true)
    http.onLibraryChanged(told)
    await getConfig()
    fetchStub.mockImplementation(async (url) => (url === '/api/config' ? configReply() : refusal()))
    await http.libraryFetch('/api/files/tree')
    await getConfig()
    await http.libraryFetch('/api/files/tree')
    expect(told).toHaveBeenCalledTimes(1)
  })
})
