import { describe, expect, it } from 'vitest'
import { highlightPieces } from './highlight.js'

const show = (pieces) => pieces.map((p) => (p.mark ? `[${p.text}]` : p.text)).join('')

describe('highlightPieces', () => {
  it('marks every case-insensitive occurrence as text', () => {
    expect(show(highlightPieces('Мир, МИР и мир', ' мир '))).toBe('[Мир], [МИР] и [мир]')
    expect(show(highlightPieces('aaaa', 'aa'))).toBe('[aa][aa]')
    expect(show(highlightPieces('<b>кот</b>', 'кот'))).toBe('<b>[кот]</b>')
    expect(show(highlightPieces('ёлка и елка', 'ёлка'))).toBe('[ёлка] и елка')
  })

  it('keeps positions right around letters whose lower case is longer', () => {
    // "İ" lower-cases to two code units; the mark after it must not shift.
    expect(show(highlightPieces('İ 𝒜 мир', 'мир'))).toBe('İ 𝒜 [мир]')
    expect(highlightPieces('текст', '  ')).toEqual([{ text: 'текст', mark: false }])
  })
})
