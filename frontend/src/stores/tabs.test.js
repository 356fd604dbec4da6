import { describe, expect, it, vi } from 'vitest'
import { movedPath, SESSION_TABS_KEY } from './tabs.js'
import { memoryStorage, setup } from '../test-support/shell.js'

const paths = (store) => store.displayTabs.value.map((t) => t.path)

describe('opening files', () => {
  it('reuses a clean preview tab and keeps a dirty one', async () => {
    const { store } = setup({ docs: { 'a.html': '<p>a</p>', 'b.html': '<p>b</p>', 'c.html': '<p>c</p>' } })
    const a = await store.openFile('a.html', { persistent: false })
    const b = await store.openFile('b.html', { persistent: false })
    expect(b).toBe(a)
    expect(paths(store)).toEqual(['b.html'])
    store.updateContent(b.id, '<p>b edited</p>')
    expect(b.isTemporary).toBe(false)
    await store.openFile('c.html', { persistent: false })
    expect(paths(store)).toEqual(['b.html', 'c.html'])
    expect(store.activeTab.value.path).toBe('c.html')
  })

  it.each([
    ['refused extension in any case', 'Книга.PDF', '', true],
    ['an archive', 'x.tar.gz', '', true],
    ['NUL in the text', 'noext', 'a\0b', true],
    ['mostly control characters', 'ctl', '\x01\x02ab', true],
    ['an empty file', 'empty.txt', '', false],
    ['text with an upper-case extension', 'A.TXT', 'text', false],
  ])('%s: refused=%s', async (_, path, content, refused) => {
    const { store, dialogs } = setup({ docs: { [path]: content } })
    const tab = await store.openFile(path)
    expect(!tab).toBe(refused)
    if (refused) expect(dialogs.show.mock.calls[0][0].title).toBe('Файл не поддерживается')
  })

  // A real editor reports its HTML of pushed text 10 ms after it sees the new
  // property, long before the activation's pauses end.
  it.each([
    ['after the preview was activated', false],
    ['while it is being activated', true],
  ])('absorbs the editor re-serialising text pushed from disk %s, but not the next edit', async (_, early) => {
    const { store } = setup({ docs: { 'a.html': 'plain', 'b.html': 'other' } })
    const tab = await store.openFile('a.html', { persistent: false })
    store.registerEditor(tab.id, { forceReloadContent() {}, getCursorPosition: () => 0, getScrollPosition: () => 0, getScaleFactor: () => 1, focusEditor() {}, setCursorPosition() {}, setScrollPosition() {} })
    const opening = store.openFile('b.html', { persistent: false })
    if (early) {
      await vi.waitFor(() => expect(tab.content).toBe('other'), { timeout: 20_000 })
      store.updateContent(tab.id, '<p>other</p>')
    }
    await opening
    if (!early) store.updateContent(tab.id, '<p>other</p>')
    expect(tab.isDirty).toBe(false)
    expect(tab.isTemporary).toBe(true)
    expect(tab.originalContent).toBe('<p>other</p>')
    store.updateContent(tab.id, '<p>other!</p>')
    expect(tab.isDirty).toBe(true)
  })
})

describe('activating an editor tab', () => {
  // An editor double: where its cursor is, and how often the user touched it.
  function fakeEditor() {
    const ed = { cursor: 7, inputs: 0, focused: 0 }
    Object.assign(ed, {
      getCursorPosition: () => ed.cursor,
      getScrollPosition: () => 0,
      getScaleFactor: () => 1,
      setCursorPosition: (p) => (ed.cursor = p),
      setScrollPosition() {},
      focusEditor: () => ed.focused++,
      userInputCount: () => ed.inputs,
    })
    return ed
  }

  it('puts the cursor in before the tree is expanded, and never after the user began to type', async () => {
    let releaseTree
    const { store } = setup({ docs: { 'a.html': 'a', 'b.html': 'b' } })
    const a = await store.openFile('a.html')
    await store.openFile('b.html')
    const ed = fakeEditor()
    store.registerEditor(a.id, ed)
    a.cursorPosition = 3
    // The tree's first expansion waits until the test lets it go on.
    const gate = new Promise((r) => (releaseTree = r))
    let expansions = 0
    store.hooks.expandTree = () => (++expansions === 1 ? gate : Promise.resolve())
    const activating = store.activateTab(a.id)
    await vi.waitFor(() => expect(expansions).toBe(1), { timeout: 20_000 })
    expect([ed.cursor, ed.focused]).toEqual([3, 1])
    ed.inputs++
    ed.cursor = 9
    releaseTree()
    await activating
    expect([ed.cursor, ed.focused]).toEqual([9, 1])
    // Activated again while in front (a click on its tab or tree row): the
    // cursor stays where the user left it.
    store.hooks.expandTree = async () => {}
    await store.activateTab(a.id)
    expect([ed.cursor, ed.focused]).toEqual([9, 2])
  })
})

describe('closing tabs', () => {
  it('activates the right-hand neighbour, or the new last tab', async () => {
    const docs = Object.fromEntries(['1', '2', '3', '4', '5'].map((n) => [`${n}.html`, n]))
    const { store } = setup({ docs })
    for (const n of ['1', '2', '3', '4', '5']) await store.openFile(`${n}.html`)
    await store.activateTab(store.findByPath('3.html').id)
    await store.closeTab(store.findByPath('3.html').id)
    expect(store.activeTab.value.path).toBe('4.html')
    await store.activateTab(store.findByPath('5.html').id)
    await store.closeTab(store.findByPath('5.html').id)
    expect(store.activeTab.value.path).toBe('4.html')
  })

  it('asks about a dirty tab and closes it only after a successful save', async () => {
    const { store, files } = setup({ docs: { 'a.html': 'a' }, dialogAnswer: 'save' })
    const tab = await store.openFile('a.html')
    store.updateContent(tab.id, '<p>a2</p>')
    files.writeFile.mockResolvedValueOnce({ success: false, error: 'Failed to save file: 500' })
    expect(await store.closeTab(tab.id)).toBe(false)
    expect(store.tabs.value).toHaveLength(1)
    expect(await store.closeTab(tab.id)).toBe(true)
    expect(store.tabs.value).toHaveLength(0)
  })
})

describe('session of tabs', () => {
  it('keeps pinned tabs and the last ordinary tab, never previews', async () => {
    const docs = { 'p.html': 'p', 'a.html': 'a', 'b.html': 'b', 't.html': 't' }
    const { store, storage } = setup({ docs })
    for (const p of ['p.html', 'a.html', 'b.html']) await store.openFile(p)
    store.pinTab(store.findByPath('p.html').id)
    await store.openFile('t.html', { persistent: false })
    const record = JSON.parse(storage.getItem(SESSION_TABS_KEY))
    expect(record.pinned.map((e) => e.path)).toEqual(['p.html'])
    expect(record.lastActive.path).toBe('b.html')
    expect(record.activeTabPath).toBe('t.html')
  })

  it('restores from the server copy, skips unreadable entries and activates the stored path', async () => {
    const sessionTabs = {
      pinned: [
        { path: 'gone.html', type: 'editor' },
        { path: 'p.html', type: 'editor', cursorPosition: 7, fontSize: 1.33 },
        { path: 'pic.png', type: 'image' },
      ],
      lastActive: { path: 'a.html', type: 'editor' },
      activeTabPath: 'p.html',
    }
    const storage = memoryStorage()
    const { store } = setup({ docs: { 'p.html': '<p>p</p>', 'a.html': '<p>a</p>' }, storage, session: { sessionTabs } })
    await store.restoreSession()
    expect(paths(store)).toEqual(['p.html', 'pic.png', 'a.html'])
    const p = store.findByPath('p.html')
    expect(p).toMatchObject({ isPinned: true, cursorPosition: 7, fontSize: 1.33, content: '<p>p</p>' })
    expect(store.findByPath('pic.png')).toMatchObject({ type: 'image', content: '' })
    expect(store.activeTab.value.path).toBe('p.html')
  })

  it('prefers local storage over the server copy, and a lastActive that is pinned is not doubled', async () => {
    const local = { pinned: [{ path: 'a.html', type: 'editor' }], lastActive: { path: 'a.html', type: 'editor' }, activeTabPath: null }
    const storage = memoryStorage({ [SESSION_TABS_KEY]: JSON.stringify(local) })
    const { store } = setup({
      docs: { 'a.html': 'a', 'b.html': 'b' },
      storage,
      session: { sessionTabs: { pinned: [], lastActive: { path: 'b.html' }, activeTabPath: 'b.html' } },
    })
    await store.restoreSession()
    expect(paths(store)).toEqual(['a.html'])
    expect(store.activeTab.value.path).toBe('a.html')
  })

  it('survives a broken record', async () => {
    const { store } = setup({ storage: memoryStorage({ [SESSION_TABS_KEY]: '{not json' }) })
    await store.restoreSession()
    expect(store.tabs.value).toEqual([])
  })
})

describe('tab order', () => {
  it('moves tabs only among tabs of the same pinned state, never previews', async () => {
    const { store } = setup({ docs: { 'a.html': 'a', 'b.html': 'b', 'c.html': 'c', 't.html': 't' } })
    for (const p of ['a.html', 'b.html', 'c.html']) await store.openFile(p)
    await store.openFile('t.html', { persistent: false })
    const id = (p) => store.findByPath(p).id
    store.moveTab(id('c.html'), id('a.html'), false)
    expect(paths(store)).toEqual(['c.html', 'a.html', 'b.html', 't.html'])
    store.pinTab(id('b.html'))
    expect(store.canDrop(id('b.html'), id('a.html'))).toBe(false)
    expect(store.canDrop(id('a.html'), id('t.html'))).toBe(false)
    store.pinTab(id('t.html'))
    expect(store.findByPath('t.html').isPinned).toBe(false)
  })
})


describe('tabs follow a renamed or moved file or folder', () => {
  it.each([
    ['the file itself', 'Книга/глава.html', 'Книга/глава.html', 'Книга/пролог.html', 'Книга/пролог.html'],
    ['a file in the folder', 'Книга/Часть/глава.html', 'Книга', 'Роман', 'Роман/Часть/глава.html'],
    ['a file in a folder moved into another', 'Книга/глава.html', 'Книга', 'Полка/Книга', 'Полка/Книга/глава.html'],
    ['a folder whose name only starts the same', 'Книга 2/глава.html', 'Книга', 'Роман', null],
    ['a file whose name only starts the same', 'Книга.html', 'Книга', 'Роман', null],
    ['a path elsewhere', 'Другое/глава.html', 'Книга', 'Роман', null],
  ])('%s', (_, path, from, to, expected) => {
    expect(movedPath(path, from, to)).toBe(expected)
  })

  it('keeps the unsaved edits, which then save at the new place, by hand, by autosave and on closing', async () => {
    const docs = { 'Книга/а.html': '<p>а</p>', 'Книга/Часть/б.html': '<p>б</p>', 'Книга 2/в.html': '<p>в</p>' }
    const { store, saver, files, storage } = setup({ docs, autoSave: true, dialogAnswer: 'save' })
    const a = await store.openFile('Книга/а.html')
    const c = await store.openFile('Книга 2/в.html')
    const b = await store.openFile('Книга/Часть/б.html')
    store.pinTab(b.id)
    vi.useFakeTimers()
    try {
      store.updateContent(a.id, '<p>а правка</p>')
      store.updateContent(b.id, '<p>б правка</p>')
      expect(store.followMove('Книга', 'Полка/Роман').map((t) => t.path)).toEqual(['Полка/Роман/а.html', 'Полка/Роман/Часть/б.html'])
      expect([a.name, b.name, c.path]).toEqual(['а.html', 'б.html', 'Книга 2/в.html'])
      expect(store.selectedPath.value).toBe('Полка/Роман/Часть/б.html')
      const record = JSON.parse(storage.getItem(SESSION_TABS_KEY))
      expect([record.pinned[0].path, record.activeTabPath]).toEqual(['Полка/Роман/Часть/б.html', 'Полка/Роман/Часть/б.html'])

      // The active tab's autosave timer was started before the move.
      await vi.advanceTimersByTimeAsync(10_000)
      expect(files.writes.map((w) => [w.path, w.content])).toEqual([['Полка/Роман/Часть/б.html', '<p>б правка</p>']])
      expect(b.isDirty).toBe(false)
      expect(await saver.saveTab(a)).toBe(true)
      store.updateContent(a.id, '<p>а ещё</p>')
      expect(await store.closeTab(a.id)).toBe(true)
      expect(files.writes.slice(1).map((w) => [w.path, w.content])).toEqual([
        ['Полка/Роман/а.html', '<p>а правка</p>'],
        ['Полка/Роман/а.html', '<p>а ещё</p>'],
      ])
    } finally {
      vi.useRealTimers()
    }
  })

  it('writes again at the new place when the move came while a save was under way', async () => {
    const { store, saver, files } = setup({ docs: { 'Книга/а.html': '<p>а</p>' } })
    const a = await store.openFile('Книга/а.html')
    store.updateContent(a.id, '<p>а правка</p>')
    files.writeFile.mockImplementationOnce(async function (path, content) {
      this.writes.push({ path, content })
      store.followMove('Книга', 'Роман')
      return { success: true }
    })
    expect(await saver.saveTab(a)).toBe(true)
    expect(files.writes.map((w) => w.path)).toEqual(['Книга/а.html', 'Роман/а.html'])
    expect(a.isDirty).toBe(false)
  })
})
