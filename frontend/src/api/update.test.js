import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  UpdateApiError,
  apiRemoveVersion,
  describeCheckError,
  formatDate,
  formatSize,
  isResaveConflict,
  updateRequest,
  versionLine,
} from './update.js'

describe('formatters', () => {
  it.each([
    [0, '0 Б'],
    [-5, '0 Б'],
    [NaN, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '1,5 КБ'],
    [104857600, '100 МБ'],
    [150.4 * 1048576, '150 МБ'],
    [3 * 1073741824, '3 ГБ'],
    [5000 * 1073741824, '5000 ГБ'],
  ])('formatSize(%s) is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text))

  it.each([
    ['2026-12-12T23:59:00-05:00', '12.12.2026'],
    ['', 'дата неизвестна'],
    [null, 'дата неизвестна'],
    ['вчера', 'дата неизвестна'],
  ])('formatDate(%s) is %s', (text, out) => expect(formatDate(text)).toBe(out))

  it.each([
    ['update: fetch https://x/latest.json: 404 Not Found', 'Сервер обновлений не нашёл файл'],
    ['manifest signature does not verify', 'Подпись обновления не проверена'],
    ['unsupported manifest schema 7', 'Манифест обновлений повреждён'],
    ['context deadline exceeded', 'Сервер обновлений не ответил вовремя'],
    ['dial tcp: connection refused', 'Сервер обновлений не отвечает'],
    ['something odd', 'Не удалось проверить обновления'],
  ])('describeCheckError(%s)', (text, line) => expect(describeCheckError(text)).toBe(line))

  it.each([
    [{ version: 'dev', buildDate: '2026-12-01', release: false }, 'Версия dev'],
    [{ version: '2.3', buildDate: '2026-12-01', release: true }, 'Версия 2.3 от 01.12.2026'],
    [{ version: '2.3', buildDate: '2026-12', release: true }, 'Версия 2.3'],
  ])('versionLine(%j)', (stamp, line) => expect(versionLine(stamp)).toBe(line))
})

describe('requests', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('turns a refusal into its message, status and install code', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('Нельзя.\n', { status: 409, headers: { 'X-Install-Error-Code': 'resave' } })))
    const err = await updateRequest('/api/update/apply').catch((e) => e)
    expect(err).toBeInstanceOf(UpdateApiError)
    expect([err.message, err.status, err.code]).toEqual(['Нельзя.', 409, 'resave'])
    expect(isResaveConflict(err)).toBe(true)
  })

  it('names the status when the refusal has no text, and the editor when unreachable', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('', { status: 502 })))
    expect((await updateRequest('/x').catch((e) => e)).message).toBe('Сервер ответил кодом 502.')
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch') }))
    const err = await updateRequest('/x').catch((e) => e)
    expect([err.message, err.status]).toEqual(['Не удалось связаться с редактором. Проверьте, что он запущен.', 0])
  })

  it('sends even a bodyless removal as JSON with the epoch header', async () => {
    const fetch = vi.fn(async () => new Response('{"removed":true}', { status: 200 }))
    vi.stubGlobal('fetch', fetch)
    expect(await apiRemoveVersion('2.1')).toEqual({ removed: true })
    const [url, options] = fetch.mock.calls[0]
    expect(url).toBe('/api/app/versions/2.1')
    expect(options.method).toBe('DELETE')
    expect(options.body).toBe('{}')
    expect(options.headers['Content-Type']).toBe('application/json')
    expect(options.headers['X-Quorvel-Library-Epoch']).toBeTruthy()
  })
})
