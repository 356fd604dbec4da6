import { describe, expect, it } from 'vitest'
import { buildFilePath, isTopLevel, mergeBuildList, moveRow, parseBuildText, serializeBuildList } from './buildTextList.js'

describe('manuscript list', () => {
  it('reads .build lines, merges with the folder and writes back', () => {
    const entries = parseBuildText('+ b.html\n\n- a.html\n  c.html  \n+ gone.html')
    expect(entries).toEqual([
      { name: 'b.html', checked: true },
      { name: 'a.html', checked: false },
      { name: 'c.html', checked: true },
      { name: 'gone.html', checked: true },
    ])
    // Listed names that still exist keep order and tick; new files follow by
    // name, unticked; names gone from the folder drop out.
    const merged = mergeBuildList(entries, ['z.html', 'a.html', 'c.html', 'b.html', 'Я.html', 'd.html'])
    expect(merged.map((r) => `${r.checked ? '+' : '-'}${r.name}`)).toEqual([
      '+b.html', '-a.html', '+c.html', '-d.html', '-z.html', '-Я.html',
    ])
    expect(serializeBuildList(merged.slice(0, 3))).toBe('+ b.html\n- a.html\n+ c.html')
  })

  it('moves a dragged row to the target row position', () => {
    const list = ['a', 'b', 'c', 'd'].map((name) => ({ name, checked: true }))
    const names = (l) => l.map((r) => r.name).join('')
    expect(names(moveRow(list, 0, 2))).toBe('bcad')
    expect(names(moveRow(list, 3, 0))).toBe('dabc')
    expect(names(moveRow(list, 1, 1))).toBe('abcd')
    expect(names(list)).toBe('abcd') // the input is not changed
  })

  it('knows top-level folders and where .build lives', () => {
    expect(isTopLevel('Книга')).toBe(true)
    expect(isTopLevel('Книга/Часть')).toBe(false)
    expect(isTopLevel('a\\b')).toBe(false)
    expect(buildFilePath('Книга/Часть')).toBe('Книга/Часть/.build')
    expect(buildFilePath('.')).toBe('.build')
  })
})
