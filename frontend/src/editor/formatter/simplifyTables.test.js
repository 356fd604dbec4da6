import { describe, expect, it } from 'vitest'
import { simplifyAndCompact } from './simplifyHtml.js'

// A pasted table is one block of text; its cells never run into one word.
describe('simplifying a table', () => {
  it.each([
    ['<table><tr><td>а</td><td>б</td></tr><tr><td>в</td><td>г</td></tr></table>', '<p>а б в г</p>'],
    ['<table><caption>Итоги</caption><tr><th>Имя</th></tr><tr><td><i>Анна</i></td><td>Тверь</td></tr></table>', '<p>Итоги Имя <i>Анна</i> Тверь</p>'],
    ['<table><tr><td>а </td>\n<td></td><td>б</td></tr></table>', '<p>а б</p>'],
    ['<table><tr><td>а<i>б</i></td><td><i>в</i></td><td>г</td></tr></table>', '<p>а<i>б</i> <i>в</i> г</p>'],
    ['<p>до</p><table><tr><td>x</td></tr></table>', '<p>до</p><p>x</p>'],
  ])('%j', (html, expected) => {
    expect(simplifyAndCompact(html)).toBe(expected)
  })
})
