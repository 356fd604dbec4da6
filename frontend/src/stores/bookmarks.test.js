import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createBookmarkStore } from './bookmarks.js'
import { buildBookNode, countBookmarksUnder, createBookmarksTree } from '../composables/useBookmarksTree.js'
import BookmarksDialog from '../components/bookmarks/BookmarksDialog.vue'

// A library of text files behind the files API client.
function library(initial = {}) {
  const disk = { ...initial }
  let failing = false
  return {
    disk,
    // While set, every read fails as a busy server answers.
    setFailing(on) {
      failing = on
    },
    writes: [],
    async readFile(path) {
      if (failing) return { success: false, status: 503, error: 'Хранилище занято, повторите попытку' }
      return path in disk ? { success: true, content: disk[path] } : { success: false, status: 400, error: 'Invalid path' }
    },
    writeFile: vi.fn(async function (path, content, options) {
      this.writes.push({ path, content, options })
      disk[path] = content
      return { success: true }
    }),
    async readDirectory() {
      return {
        success: true,
        files: [
          { name: '.git', isDir: true },
          { name: 'Роман', isDir: true },
          { name: 'Пустая', isDir: true },
          { name: 'notes.html', isDir: false },
        ],
      }
    },
  }
}

const bm = (file, blockPos, id = `bm-${blockPos}`, text = 't') => ({ id, file, blockPos, blockType: 'paragraph', text, createdAt: '2026-01-01T00:00:00.000Z' })

function storeOver(files) {
  let t = Date.UTC(2026, 11, 12, 9, 5)
  return createBookmarkStore({ files, now: () => t++, random: () => 0.5 })
}

describe('bookmark store', () => {
  it('adds and removes at the same block, leaving an empty array written with two-space JSON', async () => {
    const files = library()
    const store = storeOver(files)
    await store.toggle({ file: 'Роман/гл1.html', blockPos: 12, blockType: 'paragraph', text: 'Начало' })
    const written = JSON.parse(files.disk['Роман/.bookmarks'])
    expect(written).toEqual([
      { id: 'bm-1797066300000-iiiiii', file: 'Роман/гл1.html', blockPos: 12, blockType: 'paragraph', text: 'Начало', createdAt: '2026-12-12T09:05:00.000Z' },
    ])
    expect(Object.keys(written[0])).toEqual(['id', 'file', 'blockPos', 'blockType', 'text', 'createdAt'])
    expect(files.disk['Роман/.bookmarks']).toBe(JSON.stringify(written, null, 2))
    expect(files.writes[0].options).toBeUndefined()
    await store.toggle({ file: 'Роман/гл1.html', blockPos: 12, blockType: 'paragraph', text: 'Начало' })
    expect(files.disk['Роман/.bookmarks']).toBe('[]')
  })

  it('reads a file that is not an array as empty and replaces it on the next change', async () => {
    const files = library({ 'Роман/.bookmarks': '{"file":"x"}' })
    const store = storeOver(files)
    await store.loadBook('Роман')
    expect(store.getBookmarks('Роман')).toEqual([])
    await store.toggle({ file: 'Роман/a.html', blockPos: 1, blockType: 'paragraph', text: '' })
    expect(JSON.parse(files.disk['Роман/.bookmarks'])).toHaveLength(1)
  })

  it('finds a bookmark stored with backslashes, and keeps root documents in the root file', async () => {
    const files = library({ 'Роман/.bookmarks': JSON.stringify([bm('Роман\\части\\a.html', 5)]) })
    const store = storeOver(files)
    await store.loadBook('Роман')
    expect(store.getForFile('Роман/части/a.html').map((b) => b.blockPos)).toEqual([5])
    await store.toggle({ file: 'notes.html', blockPos: 3, blockType: 'paragraph', text: 'x' })
    expect(JSON.parse(files.disk['.bookmarks'])[0].file).toBe('notes.html')
  })

  it('follows the text: moves one bookmark, drops a deleted one, and writes once', async () => {
    const files = library({ 'Роман/.bookmarks': JSON.stringify([bm('Роман/a.html', 120), bm('Роман/a.html', 300), bm('Роман/b.html', 120)]) })
    const store = storeOver(files)
    await store.reindex('Роман/a.html', [
      { oldBlockPos: 120, newBlockPos: 95, file: 'Роман/a.html' },
      { oldBlockPos: 300, newBlockPos: -1, file: 'Роман/a.html' },
    ])
    expect(files.writes).toHaveLength(1)
    expect(store.getBookmarks('Роман').map((b) => `${b.file}@${b.blockPos}`)).toEqual(['Роман/a.html@95', 'Роман/b.html@120'])
    await store.reindex('Роман/a.html', [{ oldBlockPos: 7, newBlockPos: 8 }])
    await store.reindex('Роман/a.html', [])
    expect(files.writes).toHaveLength(1)
  })

  it('keeps what another window added and never brings back what this page removed', async () => {
    const files = library({ 'Роман/.bookmarks': JSON.stringify([bm('Роман/a.html', 1, 'mine')]) })
    const store = storeOver(files)
    await store.loadBook('Роман')
    // The other window adds one after this page loaded the book.
    files.disk['Роман/.bookmarks'] = JSON.stringify([bm('Роман/a.html', 1, 'mine'), bm('Роман/a.html', 50, 'theirs')])
    await store.toggle({ file: 'Роман/a.html', blockPos: 1 })
    const ids = JSON.parse(files.disk['Роман/.bookmarks']).map((b) => b.id)
    expect(ids).toEqual(['theirs'])
    expect(store.getBookmarks('Роман').map((b) => b.id)).toEqual(['theirs'])
  })

  it('never writes over a file it could not read, and writes the merged list once it can', async () => {
    const files = library({ 'Роман/.bookmarks': JSON.stringify([bm('Роман/a.html', 7, 'old')]) })
    const store = storeOver(files)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    files.setFailing(true)
    await store.toggle({ file: 'Роман/a.html', blockPos: 1 })
    expect(files.writes).toEqual([])
    expect(JSON.parse(files.disk['Роман/.bookmarks']).map((b) => b.id)).toEqual(['old'])
    files.setFailing(false)
    await store.toggle({ file: 'Роман/a.html', blockPos: 2 })
    const onDisk = JSON.parse(files.disk['Роман/.bookmarks']).map((b) => b.blockPos).sort((a, b) => a - b)
    expect(onDisk).toEqual([1, 2, 7])
    console.error.mockRestore()
  })

  it('removes by id across books, writing only the books that changed', async () => {
    const files = library({
      'Роман/.bookmarks': JSON.stringify([bm('Роман/a.html', 1, 'a'), bm('Роман/a.html', 2, 'b')]),
      'Стихи/.bookmarks': JSON.stringify([bm('Стихи/c.html', 1, 'c')]),
    })
    const store = storeOver(files)
    await store.removeMany([{ id: 'a', bookRoot: 'Роман' }, { id: 'zzz', bookRoot: 'Стихи' }])
    expect(files.writes.map((w) => w.path)).toEqual(['Роман/.bookmarks'])
    await store.clearForFile('Роман/a.html')
    expect(files.disk['Роман/.bookmarks']).toBe('[]')
  })
})

describe('bookmarks panel', () => {
  it('builds folders and files in first-mention order and skips entries outside the book', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const node = buildBookNode('Роман', [
      bm('Роман/части/гл2.html', 4, 'x', 'Глава'),
      bm('./Роман/a.html', 1, 'y', ''),
      bm('Роман/части/гл2.html', 9, 'z'),
      bm('Другое/a.html', 1, 'w'),
      bm('Роман', 1, 'v'),
    ])
    warn.mockRestore()
    expect(node.children.map((c) => `${c.kind}:${c.path}`)).toEqual(['folder:Роман/части', 'file:Роман/a.html'])
    expect(node.children[0].children[0].children.map((c) => c.path)).toEqual(['Роман/части/гл2.html#x', 'Роман/части/гл2.html#z'])
    expect(node.children[1].children[0].label).toBe('(без текста)')
    expect(countBookmarksUnder(node)).toBe(3)
    expect(buildBookNode('Пустая', [])).toBe(null)
  })

  it('shows only books, not root documents, and removes everything under a node at once', async () => {
    const files = library({
      'Роман/.bookmarks': JSON.stringify([bm('Роман/a.html', 1, 'a'), bm('Роман/b/c.html', 2, 'b'), bm('Роман/b/c.html', 3, 'c')]),
      '.bookmarks': JSON.stringify([bm('notes.html', 1, 'root')]),
    })
    const store = storeOver(files)
    const panel = createBookmarksTree({ store, files })
    await panel.reload(true)
    expect(panel.tree.value.map((n) => n.path)).toEqual(['Роман'])
    const folder = panel.tree.value[0].children[1]
    await panel.removeAllUnder(folder)
    expect(JSON.parse(files.disk['Роман/.bookmarks']).map((b) => b.id)).toEqual(['a'])
    expect(files.writes).toHaveLength(1)
  })
})

describe('BookmarksDialog', () => {
  it('numbers items, tidies and cuts long texts, and offers clearing only with items', async () => {
    const long = 'слово '.repeat(40)
    const wrapper = mount(BookmarksDialog, { props: { visible: true, items: [bm('a', 1, 'a', long), bm('a', 2, 'b', '  \n ')] } })
    const items = wrapper.findAll('[data-test="bookmarks-dialog-item"]').map((i) => i.text())
    expect(items[0]).toBe('1. ' + long.replace(/\s+/g, ' ').trim().slice(0, 80) + '…')
    expect(items[1]).toBe('2. (пусто)')
    await wrapper.findAll('[data-test="bookmarks-dialog-item"]')[1].trigger('click')
    expect(wrapper.emitted('select')[0][0].id).toBe('b')
    await wrapper.setProps({ items: [] })
    expect(wrapper.text()).toContain('В этом файле нет закладок')
    expect(wrapper.text()).not.toContain('Очистить')
    wrapper.unmount()
  })
})
