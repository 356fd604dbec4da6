import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import VersionsHost from './VersionsHost.vue'
import { hideToast, useToastState } from '../../composables/useToast.js'

// The page's requests, held until the test answers them: a server that has
// stopped answering the notice routes.
function heldServer() {
  const held = []
  vi.stubGlobal(
    'fetch',
    vi.fn((url) => new Promise((resolve) => held.push({ url: String(url), answer: (body) => resolve(Response.json(body)) }))),
  )
  const asked = (route) => held.filter((r) => r.url.split('?')[0] === route)
  return { asked }
}

const shell = { store: { tabs: { value: [] } }, saver: {}, files: {}, message: () => {}, reloadTree: () => {} }

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  for (const t of [...useToastState().items]) hideToast(t.id)
})

describe('the notices poll', () => {
  it('asks again only after the last request of its kind was answered', async () => {
    vi.useFakeTimers()
    const server = heldServer()
    const wrapper = mount(VersionsHost, { props: { shell } })
    const routes = ['/api/versions/notices', '/api/versions/autosave/notes']
    const counts = () => routes.map((r) => server.asked(r).length)
    expect(counts()).toEqual([1, 1])

    // Five minutes without an answer: still one request of each kind.
    await vi.advanceTimersByTimeAsync(5 * 60_000)
    expect(counts()).toEqual([1, 1])

    // Answered: what they said is shown, and the next tick asks again.
    server.asked(routes[0])[0].answer(['Список собран заново.'])
    server.asked(routes[1])[0].answer([{ message: 'Автоверсия сохранена.' }])
    await vi.advanceTimersByTimeAsync(0)
    expect(useToastState().items.map((t) => t.message)).toEqual(['Список собран заново.', 'Автоверсия сохранена.'])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(counts()).toEqual([2, 2])
    wrapper.unmount()
  })

  // The shell closes everything of the versions panels when the library
  // changes; the next library's notices are its own, also when they say the
  // same.
  it('after a change of library shows that library’s notices and no longer the last one’s', async () => {
    vi.useFakeTimers()
    const server = heldServer()
    const wrapper = mount(VersionsHost, { props: { shell } })
    const notices = () => server.asked('/api/versions/notices')
    const shown = () => useToastState().items.map((t) => t.message)
    const rebuilt = 'Список собран заново.'
    notices()[0].answer([rebuilt, 'Ещё одно.'])
    await vi.advanceTimersByTimeAsync(0)
    hideToast(useToastState().items.find((t) => t.message === rebuilt).id) // the writer closed it
    expect(shown()).toEqual(['Ещё одно.'])

    await vi.advanceTimersByTimeAsync(60_000)
    wrapper.vm.closeAll()
    expect(shown()).toEqual([])
    notices()[1].answer(['Ответ о прежней библиотеке.']) // asked before the change
    await vi.advanceTimersByTimeAsync(60_000)
    notices()[2].answer([rebuilt])
    await vi.advanceTimersByTimeAsync(0)
    expect(shown()).toEqual([rebuilt])
    wrapper.unmount()
  })
})
