import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useLinkCapture } from './useLinkCapture.js'

// A stand-in for the browser's EventSource that the test drives by hand.
class FakeEventSource {
  static all = []
  constructor(url) {
    this.url = url
    this.closed = false
    FakeEventSource.all.push(this)
  }
  emit(data) {
    this.onmessage({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  close() {
    this.closed = true
  }
}

let fetchStub
beforeEach(() => {
  vi.useFakeTimers()
  FakeEventSource.all = []
  vi.stubGlobal('EventSource', FakeEventSource)
  fetchStub = vi.fn(async () => new Response('{"success":true}\n', { status: 200 }))
  vi.stubGlobal('fetch', fetchStub)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

async function started({ withImages = true } = {}) {
  const refreshFolder = vi.fn()
  const capture = useLinkCapture({ refreshFolder })
  capture.open('Книги')
  capture.state.url = 'https://example.com/a'
  capture.state.isDownloading = true
  await capture.download('https://example.com/a', withImages, '42')
  return { capture, refreshFolder, source: FakeEventSource.all.at(-1) }
}

describe('useLinkCapture', () => {
  it('posts the request and follows the progress to completion', async () => {
    const { capture, refreshFolder, source } = await started()
    const [url, init] = fetchStub.mock.calls[0]
    expect(url).toBe('/api/links/scrape')
    expect(init.method).toBe('POST')
    expect(JSON.parse(init.body)).toEqual({
      url: 'https://example.com/a', folderPath: 'Книги', withImages: true, downloadId: '42',
    })
    expect(source.url).toBe('/api/links/scrape/progress?id=42')
    expect(capture.state.status).toBe('Подключение...')

    source.emit({ status: 'Загрузка страницы...' })
    expect(capture.state.status).toBe('Загрузка страницы...')
    source.emit('not json')
    expect(console.error).toHaveBeenCalled()
    source.onerror(new Event('error'))
    expect(capture.state.isDownloading).toBe(true)

    source.emit({ status: 'Сохранено: a', complete: true })
    expect(capture.state.status).toBe('Завершено')
    expect(capture.state.isDownloading).toBe(false)
    expect(source.closed).toBe(true)
    expect(refreshFolder).toHaveBeenCalledWith('Книги')
    expect(capture.state.visible).toBe(true)
    vi.advanceTimersByTime(1000)
    expect(capture.state.visible).toBe(false)
    vi.advanceTimersByTime(300)
    expect(capture.state.url).toBe('')
    expect(capture.state.status).toBe('')
  })

  it('shows the error of a failed capture', async () => {
    const { capture, source } = await started()
    source.emit({ status: 'Загрузка страницы...', error: 'HTTP 404: 404 Not Found', complete: true })
    expect(capture.state.error).toBe('HTTP 404: 404 Not Found')
    expect(capture.state.isDownloading).toBe(false)
    expect(source.closed).toBe(true)
    expect(capture.state.visible).toBe(true)
  })

  it.each([
    [async () => new Response('URL is required\n', { status: 400 }), 'Ошибка: URL is required'],
    [async () => { throw new TypeError('Failed to fetch') }, 'Ошибка сети: Failed to fetch'],
  ])('reports a refused or failed request', async (reply, text) => {
    fetchStub.mockImplementation(reply)
    const { capture } = await started()
    expect(capture.state.error).toBe(text)
    expect(capture.state.isDownloading).toBe(false)
    expect(FakeEventSource.all).toHaveLength(0)
  })

  it('keeps a running capture across closing and follows it again on opening', async () => {
    const { capture, source } = await started()
    capture.close()
    expect(source.closed).toBe(true)
    vi.advanceTimersByTime(1000)
    expect(capture.state.url).toBe('https://example.com/a')
    expect(capture.state.status).toBe('Подключение...')
    capture.open('Книги')
    const again = FakeEventSource.all.at(-1)
    expect(again).not.toBe(source)
    expect(again.url).toBe('/api/links/scrape/progress?id=42')
  })

  it('resets an idle dialog 300 ms after closing', () => {
    const capture = useLinkCapture()
    capture.open('Книги')
    capture.state.url = 'https://example.com'
    capture.state.error = 'old'
    capture.close()
    vi.advanceTimersByTime(299)
    expect(capture.state.url).toBe('https://example.com')
    vi.advanceTimersByTime(1)
    expect(capture.state.url).toBe('')
    expect(capture.state.error).toBe('')
  })
})
