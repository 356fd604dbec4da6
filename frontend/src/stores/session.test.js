import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

let session
let fetchStub

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  fetchStub = vi.fn(async (url, init) =>
    init?.method === 'PUT' ? new Response('{"success":true}') : new Response(JSON.stringify({ theme: 'dark', sidebarWidth: 300 })),
  )
  vi.stubGlobal('fetch', fetchStub)
  session = await import('./session.js')
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const puts = () => fetchStub.mock.calls.filter(([, init]) => init?.method === 'PUT')

describe('interface session', () => {
  it('sends the whole record 150 ms after the last change', async () => {
    await session.loadSession()
    session.mergeSession({ sidebarView: 'files' })
    await vi.advanceTimersByTimeAsync(100)
    session.mergeSession({ theme: 'light' })
    await vi.advanceTimersByTimeAsync(149)
    expect(puts()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(puts()).toHaveLength(1)
    expect(JSON.parse(puts()[0][1].body)).toEqual({ theme: 'light', sidebarWidth: 300, sidebarView: 'files' })
  })

  it('flushes at once with keepalive when the page goes away', async () => {
    await session.loadSession()
    session.mergeSession({ sessionTabs: { pinned: [], lastActive: null, activeTabPath: 'a.html' } })
    session.flushSession({ keepalive: true })
    expect(puts()).toHaveLength(1)
    expect(puts()[0][1].keepalive).toBe(true)
    await vi.advanceTimersByTimeAsync(500)
    expect(puts()).toHaveLength(1)
  })

  it('never replaces the stored session before it was read, and keeps changes made meanwhile', async () => {
    session.mergeSession({ theme: 'light' })
    await vi.advanceTimersByTimeAsync(200)
    expect(puts()).toHaveLength(0)
    await session.loadSession()
    await vi.advanceTimersByTimeAsync(200)
    expect(JSON.parse(puts()[0][1].body)).toEqual({ theme: 'light', sidebarWidth: 300 })
  })

  it('logs a refused save and sends the whole record again when the page goes away', async () => {
    await session.loadSession()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fetchStub.mockImplementationOnce(async () => new Response('disk full', { status: 500 }))
    session.mergeSession({ sidebarView: 'bookmarks' })
    await vi.advanceTimersByTimeAsync(150)
    expect(warn.mock.calls[0][0]).toBe('Failed to persist session:')
    await session.flushSession({ keepalive: true })
    expect(puts()).toHaveLength(2)
    expect(JSON.parse(puts()[1][1].body)).toEqual({ theme: 'dark', sidebarWidth: 300, sidebarView: 'bookmarks' })
    warn.mockRestore()
  })
})
