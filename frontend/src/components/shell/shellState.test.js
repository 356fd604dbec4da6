import { describe, expect, it } from 'vitest'
import { bookmarkCandidates, createBookmarkCursor } from './bookmarkOrder.js'
import { useSidebarWidth } from '../../composables/useSidebarWidth.js'

describe('F2 through bookmarks', () => {
  const marks = {
    Роман: [
      { file: 'Роман/2.html', blockPos: 5 },
      { file: 'Роман/1.html', blockPos: 40 },
      { file: 'Роман/закрыт.html', blockPos: 1 },
      { file: 'Роман/1.html', blockPos: 3 },
    ],
  }
  const getBookmarks = (book) => marks[book] ?? []
  const tabs = [{ path: 'Роман/1.html' }, { path: 'Роман/2.html' }]

  it('visits open files in tab order, then by position, and starts again', () => {
    const list = bookmarkCandidates(tabs, getBookmarks)
    const cursor = createBookmarkCursor()
    const visited = [0, 1, 2, 3].map(() => list[cursor.next(list.length)])
    expect(visited.map((b) => `${b.file}@${b.blockPos}`)).toEqual([
      'Роман/1.html@3',
      'Роман/1.html@40',
      'Роман/2.html@5',
      'Роман/1.html@3',
    ])
  })

  it('keeps to the one tab in the distraction-free mode, and does nothing without bookmarks', () => {
    expect(bookmarkCandidates([tabs[1]], getBookmarks).map((b) => b.blockPos)).toEqual([5])
    expect(createBookmarkCursor().next(0)).toBe(-1)
  })
})

describe('side panel width', () => {
  function setup(stored, innerWidth = 1000) {
    const saved = new Map(stored == null ? [] : [['sidebarWidth', String(stored)]])
    const merged = []
    const win = { innerWidth, addEventListener() {}, removeEventListener() {} }
    const sidebar = useSidebarWidth({
      storage: { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) },
      mergeSession: (f) => merged.push(f),
      win,
    })
    sidebar.start()
    return { sidebar, saved, merged, win }
  }

  it.each([
    [null, 320],
    [400, 400],
    [149, 320],
    [600, 320],
  ])('starts from a stored width %s only within 150 and half the window: %s', (stored, expected) => {
    expect(setup(stored).sidebar.width.value).toBe(expected)
  })

  it('follows the pointer less the rail, kept between 150 and half the window', () => {
    const { sidebar } = setup(null)
    expect(sidebar.widthAt(300)).toBe(252)
    expect(sidebar.widthAt(100)).toBe(150)
    expect(sidebar.widthAt(900)).toBe(500)
  })

  it('shrinks to half a narrower window and stores it; a double click resets it', () => {
    const { sidebar, saved, merged, win } = setup(480)
    win.innerWidth = 800
    sidebar.onResize()
    expect(sidebar.width.value).toBe(400)
    expect(saved.get('sidebarWidth')).toBe('400')
    expect(merged.at(-1)).toEqual({ sidebarWidth: 400 })
    sidebar.reset()
    expect(sidebar.width.value).toBe(320)
    expect(merged.at(-1)).toEqual({ sidebarWidth: 320 })
  })
})
