import { afterEach, describe, expect, it, vi } from 'vitest'
import { fetchSettings, isLoaded, saveSettings, settings } from './settings.js'

afterEach(() => vi.unstubAllGlobals())

describe('settings store', () => {
  it('keeps the last record when a load fails and replaces it on a successful save only', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"font":"Georgia, serif"}')))
    expect(await fetchSettings()).toEqual({ font: 'Georgia, serif' })
    expect(isLoaded.value).toBe(true)

    vi.stubGlobal('fetch', vi.fn(async () => new Response('boom', { status: 500 })))
    expect(await fetchSettings()).toEqual({ font: 'Georgia, serif' })
    expect(await saveSettings({ font: '' })).toBe(false)
    expect(settings.value).toEqual({ font: 'Georgia, serif' })

    const put = vi.fn(async () => new Response('{"success":true}'))
    vi.stubGlobal('fetch', put)
    expect(await saveSettings({ autoSave: false })).toBe(true)
    expect(settings.value).toEqual({ autoSave: false })
    expect(put.mock.calls[0][1]).toMatchObject({ method: 'PUT', body: '{"autoSave":false}' })
  })
})
