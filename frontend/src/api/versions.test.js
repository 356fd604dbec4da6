import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiCreateVersion, apiHistory, apiUnwatch, VersionError, versionQuery, versionRequest } from './versions.js'

const reply = (status, body, headers = {}) =>
  new Response(status === 204 ? null : body, { status, headers })

afterEach(() => vi.unstubAllGlobals())

describe('versionQuery', () => {
  it.each([
    [{ a: 0, b: true, c: false, d: '', e: undefined }, '?a=0&b=true'],
    [{ path: 'Моя книга' }, '?path=%D0%9C%D0%BE%D1%8F+%D0%BA%D0%BD%D0%B8%D0%B3%D0%B0'],
    [{ x: false }, ''],
  ])('%j gives %s', (record, query) => expect(versionQuery(record)).toBe(query))
})

describe('versionRequest', () => {
  it.each([
    ['JSON error record', reply(409, '{"code":"busy","message":"Занято."}'), 'busy', 'Занято.', 409],
    ['plain text 405', reply(405, 'Method Not Allowed'), 'internal', 'Не удалось выполнить действие с версиями.', 405],
    ['empty 404', reply(404, ''), 'internal', 'Не найдено.', 404],
    ['409 without record', reply(409, 'x'), 'internal', 'Действие не выполнено: есть более новый вариант.', 409],
  ])('%s becomes a VersionError', async (_, response, code, message, status) => {
    vi.stubGlobal('fetch', vi.fn(async () => response))
    const err = await versionRequest('/api/versions/x').catch((e) => e)
    expect(err).toBeInstanceOf(VersionError)
    expect(err.name).toBe('VersionError')
    expect({ code: err.code, message: err.message, status: err.status }).toEqual({ code, message, status })
  })

  it('turns a fetch that got no reply into status 0', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('down'))))
    const err = await versionRequest('/api/versions/x').catch((e) => e)
    expect([err.code, err.status, err.message]).toEqual(['internal', 0, 'Не удалось связаться с редактором. Проверьте, что он запущен.'])
  })

  it.each([
    [reply(204), undefined],
    [reply(200, '[]'), []],
  ])('gives the success body', async (response, value) => {
    vi.stubGlobal('fetch', vi.fn(async () => response))
    expect(await versionRequest('/x')).toEqual(value)
  })
})

describe('client functions', () => {
  it('sends the page arguments of a history even when not given, and the path of an unwatch in the query', async () => {
    const fetch = vi.fn(async () => reply(200, '[]'))
    vi.stubGlobal('fetch', fetch)
    await apiHistory('Книга')
    expect(fetch.mock.calls[0][0]).toBe('/api/versions?path=%D0%9A%D0%BD%D0%B8%D0%B3%D0%B0&page=0&perPage=0')
    fetch.mockResolvedValueOnce(reply(204))
    await apiUnwatch('a b')
    expect(fetch.mock.calls[1]).toEqual(['/api/versions/watch?path=a+b', { method: 'DELETE' }])
  })

  it.each([
    ['watched path', reply(200, '[{"path":"Книга"},{"path":"Книга/x"}]'), true],
    ['path not on the list', reply(200, '[{"path":"Другая"}]'), false],
    ['unreadable watch list', reply(500, ''), false],
  ])('turns "no_changes" into an empty answer: %s', async (_, watchReply, watched) => {
    const fetch = vi.fn()
    fetch.mockResolvedValueOnce(reply(409, '{"code":"no_changes","message":"Нет изменений."}'))
    fetch.mockResolvedValueOnce(watchReply)
    vi.stubGlobal('fetch', fetch)
    expect(await apiCreateVersion('Книга', '')).toEqual({ watched, versions: [] })
    expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ path: 'Книга', title: '' })
  })

  it('passes other failures of a save through', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => reply(409, '{"code":"busy","message":"m"}')))
    await expect(apiCreateVersion('Книга', 't')).rejects.toMatchObject({ code: 'busy' })
  })
})
