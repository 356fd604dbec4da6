import { describe, expect, it } from 'vitest'
import {
  dateSpan,
  defaultVersionTitle,
  formatBytes,
  kindLabel,
  longDate,
  longDateTime,
  plural,
  shortDate,
  wordDelta,
  WORDS,
} from './versionFormat.js'

describe('Russian wording', () => {
  it.each([
    [1, 'версия'], [2, 'версии'], [5, 'версий'], [11, 'версий'], [12, 'версий'],
    [21, 'версия'], [22, 'версии'], [111, 'версий'], [112, 'версий'], [0, 'версий'], [-1, 'версия'],
  ])('%i %s', (n, word) => expect(plural(n, WORDS.version)).toBe(word))

  it.each([
    [0, '0 Б'], [1023, '1023 Б'], [1536, '2 КБ'], [1.5 * 1024 * 1024, '1.5 МБ'], [3 * 1024 ** 3, '3.00 ГБ'],
  ])('%d bytes are %s', (n, text) => expect(formatBytes(n)).toBe(text))

  it.each([[0, ''], [1, '+1 слово'], [-5, '−5 слов'], [3, '+3 слова']])('a delta of %i', (n, text) => expect(wordDelta(n)).toBe(text))

  it('labels kinds and leaves unknown ones as they are', () => {
    expect([kindLabel('pre-restore'), kindLabel('zzz')]).toEqual(['перед восстановлением', 'zzz'])
  })

  it('names a version by the date, the day unpadded', () => {
    expect(defaultVersionTitle(new Date(2026, 2, 5, 9, 7))).toBe('Версия от 5 марта 2026, 09:07')
  })

  it('writes one date for a span within a day and nothing for unreadable dates', () => {
    expect(dateSpan('2026-03-05T08:00:00', '2026-03-05T20:00:00')).not.toContain('—')
    expect(dateSpan('2026-03-05T08:00:00', '2026-04-05T20:00:00')).toContain(' — ')
    expect(dateSpan('x', '2026-04-05')).toBe('')
  })

  // The server writes the zero time (year 1) where a record has no time, as
  // for a backup that holds no version of its own.
  it('writes no date for the zero time', () => {
    const zero = '0001-01-01T00:00:00Z'
    expect([dateSpan(zero, zero), shortDate(zero), longDate(zero), longDateTime(zero)]).toEqual(['', '', '', ''])
    expect(shortDate('2026-03-05T08:00:00')).not.toBe('')
  })
})
