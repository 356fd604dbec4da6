import { describe, expect, it } from 'vitest'
import { mergeBuild, orderEntries, parseBuild, placeInBuild, serializeBuild } from './buildOrder.js'

describe('.build file', () => {
  it('reads marked, blank and bare lines and writes them back marked', () => {
    const entries = parseBuild('+ b.html\n\n  - a.html  \nc.html')
    expect(entries).toEqual([
      { name: 'b.html', included: true },
      { name: 'a.html', included: false },
      { name: 'c.html', included: true },
    ])
    expect(serializeBuild(entries)).toBe('+ b.html\n- a.html\n+ c.html')
  })

  it('merges with the folder: keeps known names in order, drops gone ones, appends the rest excluded', () => {
    const merged = mergeBuild(
      [
        { name: 'b', included: true },
        { name: 'x', included: false },
      ],
      ['c', 'a', 'b'],
    )
    expect(merged).toEqual([
      { name: 'b', included: true },
      { name: 'a', included: false },
      { name: 'c', included: false },
    ])
  })

  it('keeps the first place of a name listed twice', () => {
    const merged = mergeBuild(parseBuild('+ b\n- a\n- b'), ['a', 'b'])
    expect(merged).toEqual([
      { name: 'b', included: true },
      { name: 'a', included: false },
    ])
  })

  it('orders listed entries: named first in file order, then the rest by locale', () => {
    const entries = ['а', 'б', 'c', 'Я'].map((name) => ({ name }))
    expect(orderEntries(entries, parseBuild('c')).map((e) => e.name)).toEqual(['c', 'а', 'б', 'Я'])
    expect(orderEntries(entries, []).map((e) => e.name)).toEqual(['c', 'а', 'б', 'Я'])
  })

  it.each([
    ['before an anchor', 'a/y.html', ['x.html', 'y.html', 'z.html']],
    ['after an anchor', '__after__a/z.html', ['y.html', 'z.html', 'x.html']],
    ['at the end for an unknown anchor', 'a/gone.html', ['y.html', 'z.html', 'x.html']],
  ])('places a moved entry %s', (_, insert, expected) => {
    const list = parseBuild('+ y.html\n- x.html\n+ z.html')
    const placed = placeInBuild(list, 'x.html', insert)
    expect(placed.map((e) => e.name)).toEqual(expected)
    expect(placed.find((e) => e.name === 'x.html').included).toBe(false)
  })
})
