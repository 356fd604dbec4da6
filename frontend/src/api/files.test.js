import { afterEach, describe, expect, it, vi } from 'vitest'
import { NO_ANSWER, useFilesApi } from './files.js'

afterEach(() => vi.unstubAllGlobals())

function stub(response) {
  const fetchStub = vi.fn(async () => response)
  vi.stubGlobal('fetch', fetchStub)
  return fetchStub
}

describe('files API client', () => {
  it('sends encoding options as query parameters', async () => {
    const fetchStub = stub(new Response('File saved successfully', { status: 200 }))
    const files = useFilesApi()
    await files.writeFile('книга/гл 1.html', '<p>x</p>', { encoding: 'windows-1251', lossyReplace: true })
    const url = new URL(fetchStub.mock.calls[0][0], 'http://x')
    expect(url.searchParams.get('path')).toBe('книга/гл 1.html')
    expect(url.searchParams.get('encoding')).toBe('windows-1251')
    expect(url.searchParams.get('encoding_source')).toBe('user')
    expect(url.searchParams.get('lossy')).toBe('replace')
    await files.writeFile('a.html', 'x')
    expect(fetchStub.mock.calls[1][0]).toBe('/api/files/write?path=a.html')
  })

  it('reads a 422 into a loss report', async () => {
    stub(
      new Response(JSON.stringify({ code: 'encoding_lossy', encoding: 'koi8-r', total: 3, runes: [{ rune: '€', count: 2 }, {}] }), {
        status: 422,
        headers: { 'Content-Type': 'application/json' },
      }),
    )
    const result = await useFilesApi().writeFile('a.html', 'x', { encoding: 'koi8-r' })
    expect(result).toMatchObject({
      success: false,
      code: 'encoding_lossy',
      loss: { total: 3, runes: [{ rune: '€', count: 2 }, { rune: '', count: 0 }] },
    })
  })

  it('gives the error and the server\'s words for a plain-text refusal, and never throws', async () => {
    stub(new Response('Invalid path\n', { status: 400, statusText: 'Bad Request' }))
    const result = await useFilesApi().writeFile('a.html', 'x')
    expect(result).toEqual({ success: false, error: 'Failed to save file: Invalid path', reason: 'Invalid path' })
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('offline'))))
    expect((await useFilesApi().readFile('a.html')).success).toBe(false)
  })

  // The name dialog shows the reason of a refused creation or rename.
  it.each([
    ['a new file', (f) => f.createFile('Книга/Глава 5.'), 'Failed to create file: '],
    ['a new folder', (f) => f.createFolder('Книга/Часть '), 'Failed to create folder: '],
    ['a rename', (f) => f.renameFile('Книга/Глава 3.html', 'Глава 3. Отъезд.'), 'Failed to rename: '],
  ])('gives the server\'s words for %s it refused', async (_, call, prefix) => {
    const said = 'Имя не может кончаться точкой или пробелом: уберите их в конце имени.'
    stub(new Response(said + '\n', { status: 400, statusText: 'Bad Request' }))
    expect(await call(useFilesApi())).toEqual({ success: false, error: prefix + said, reason: said })
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    expect(await call(useFilesApi())).toMatchObject({ success: false, reason: NO_ANSWER })
  })

  // The reason is what the writer is shown when a save fails.
  it.each([
    ['a plain-text answer', () => new Response('write глава.html: No space left on device', { status: 500 }), 'write глава.html: No space left on device'],
    [
      'a JSON answer with a message',
      () => new Response(JSON.stringify({ code: 'read_only', message: 'Папка библиотеки открыта только для чтения.' }), { status: 500, headers: { 'Content-Type': 'application/json' } }),
      'Папка библиотеки открыта только для чтения.',
    ],
    ['an empty answer', () => new Response('', { status: 500, statusText: 'Internal Server Error' }), 'Internal Server Error'],
    ['an empty answer without a status text', () => new Response('', { status: 507 }), '507'],
    ['no answer at all', () => Promise.reject(new TypeError('Failed to fetch')), NO_ANSWER],
  ])('gives the reason of a failed save from %s', async (_, answer, reason) => {
    vi.stubGlobal('fetch', vi.fn(async () => answer()))
    expect(await useFilesApi().writeFile('a.html', 'x')).toMatchObject({ success: false, reason })
  })

  it('reports the encoding headers of a read', async () => {
    stub(new Response('Привет', { headers: { 'X-Content-Encoding': 'windows-1251', 'X-Encoding-Source': 'auto', 'X-Encoding-Mismatch': 'true' } }))
    expect(await useFilesApi().readFile('a.txt')).toEqual({
      success: true,
      content: 'Привет',
      encoding: 'windows-1251',
      encodingSource: 'auto',
      mismatch: true,
    })
  })

  it.each([
    ['rename', (f) => f.renameFile('Книга/гл 1.html', 'гл 2.html'), { path: 'Книга/гл 1.html', newName: 'гл 2.html' }],
    [
      'folder archive',
      (f) => f.downloadFolder('Книга', { includeImages: true }),
      { path: 'Книга', includeImages: 'true', includeBinary: 'false', includeAll: 'false' },
    ],
  ])('sends the %s request with its values in the query and no body', async (_, call, expected) => {
    const fetchStub = stub(new Response(JSON.stringify({ archiveKey: 'k' }), { status: 200 }))
    await call(useFilesApi())
    const [address, init] = fetchStub.mock.calls[0]
    const url = new URL(address, 'http://x')
    expect(Object.fromEntries(url.searchParams)).toEqual(expected)
    expect(init.method).toBe('POST')
    expect(init.body).toBeUndefined()
  })
})
