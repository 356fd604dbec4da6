import { describe, expect, it } from 'vitest'
import { highlightPieces, snippetText } from './highlight.js'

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

describe('snippetText', () => {
  it.each([
    ['two paragraphs', '<p>Вечером пришёл сосед.</p> <p>Он принёс яблоки.</p>', 'Вечером пришёл сосед. Он принёс яблоки.'],
    ['blocks with no space between', '<h2>Глава</h2><p>Текст</p>', 'Глава Текст'],
    ['inline tags inside a word', '<p>со<strong>се</strong>д и <em>кот</em></p>', 'сосед и кот'],
    ['tags cut at both edges', '...p>Вечером пришёл сосед.</p> <p class="x...', '...Вечером пришёл сосед....'],
    ['a tag cut after the ellipsis', '...="a">ссылка</a> дальше</p> <p>ещё...', '...ссылка дальше ещё...'],
    ['entities', '<p>Том &amp; Джерри &lt;b&gt; a&nbsp;b &#171;в&#187;</p>', 'Том & Джерри <b> a b «в»'],
    ['an entity cut at the end', '<p>Раз &amp; два &nbs...', 'Раз & два...'],
    ['plain text with no tag', 'a > b и c < d...', 'a > b и c < d...'],
    ['a script is text, never run', '<p>до</p><script>window.ran = 1</script>', 'до window.ran = 1'],
  ])('reads %s', (_, snippet, want) => {
    expect(snippetText(snippet)).toBe(want)
    expect(globalThis.ran).toBeUndefined()
  })
})
