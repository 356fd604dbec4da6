// Bookmarks of text blocks, kept per book in `<book>/.bookmarks` (and in
// `.bookmarks` at the library root for documents directly in it). Every
// change is written back at once; entries another window added meanwhile are
// merged in rather than overwritten.
import { reactive, readonly } from 'vue'
import { useFilesApi } from '../api/files.js'

const normalise = (path) => String(path ?? '').replace(/\\/g, '/')

export function bookRootOf(path) {
  const p = normalise(path)
  const at = p.indexOf('/')
  return at < 0 ? '' : p.slice(0, at)
}

export const bookmarksFileOf = (book) => (book ? `${book}/.bookmarks` : '.bookmarks')

const keyOf = (b) => `${b.file}::${b.blockPos}`

function newId(now, random) {
  let tail = ''
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36)
  return `bm-${now}-${tail}`
}

function parseList(text) {
  if (!text || !String(text).trim()) return []
  let value
  try {
    value = JSON.parse(text)
  } catch {
    return []
  }
  if (!Array.isArray(value)) return []
  return value
    .filter((b) => b && typeof b === 'object')
    .map((b) => (typeof b.file === 'string' ? { ...b, file: normalise(b.file) } : b))
}

// deps: files (the files API client), now() in ms, random() in [0, 1).
export function createBookmarkStore(deps = {}) {
  const files = deps.files ?? useFilesApi()
  const now = deps.now ?? (() => Date.now())
  const random = deps.random ?? Math.random
  const lists = reactive({}) // book -> bookmarks
  const loads = new Map() // book -> promise of the first load

  // The book's file as a list; `readable` is false when it could not be read
  // for another reason than not existing. The read endpoint answers a missing
  // file 400 "Invalid path"; a failing server (5xx), a changed library (409)
  // or a lost connection leave the file's content unknown.
  async function readDisk(book) {
    try {
      const result = await files.readFile(bookmarksFileOf(book))
      if (result.success) return { list: parseList(result.content), readable: true }
      const missing = result.status === 400 || result.status === 404
      return { list: [], readable: missing, error: result.error }
    } catch (err) {
      return { list: [], readable: false, error: String(err) }
    }
  }

  function loadBook(book) {
    const b = book ?? ''
    if (!loads.has(b)) {
      loads.set(
        b,
        readDisk(b).then(({ list }) => {
          lists[b] = list
          return list
        }),
      )
    }
    return loads.get(b)
  }

  function invalidate(book) {
    if (book === undefined) loads.clear()
    else loads.delete(book)
  }

  const getBookmarks = (book) => lists[book ?? ''] ?? []

  function getForFile(file) {
    const f = normalise(file)
    return getBookmarks(bookRootOf(f)).filter((b) => b.file === f)
  }

  // Writes of one book run one after another; each writes the list as it is
  // in memory by then, plus what another window added to the file.
  const writing = new Map()

  async function writeBack(book, before, next) {
    const { list: disk, readable, error } = await readDisk(book)
    // A file that exists but cannot be read now is not written over: its
    // bookmarks are unknown, and writing the list in memory could drop them.
    // The list stays in memory and goes out with the next change.
    if (!readable) {
      console.error('Failed to save bookmarks:', error)
      return
    }
    const current = getBookmarks(book)
    const known = new Set([...before, ...next, ...current].map(keyOf))
    const added = disk.filter((b) => !known.has(keyOf(b)))
    if (added.length) lists[book] = [...current, ...added]
    const written = await files.writeFile(bookmarksFileOf(book), JSON.stringify(getBookmarks(book), null, 2))
    if (!written?.success) console.error('Failed to save bookmarks:', written?.error)
  }

  async function change(book, fn) {
    await loadBook(book)
    const before = getBookmarks(book)
    const next = fn(before)
    if (!next) return false
    // The list changes at once, so that the next change (the editor reports
    // moves keystroke by keystroke) starts from it.
    lists[book] = next
    const run = (writing.get(book) ?? Promise.resolve()).then(() => writeBack(book, before, next))
    const settled = run.catch((err) => console.error('Failed to save bookmarks:', err))
    writing.set(book, settled)
    await settled
    return true
  }

  function toggle({ file, blockPos, blockType, text }) {
    const f = normalise(file)
    return change(bookRootOf(f), (list) => {
      if (list.some((b) => b.file === f && b.blockPos === blockPos)) {
        return list.filter((b) => !(b.file === f && b.blockPos === blockPos))
      }
      const t = now()
      return [
        ...list,
        { id: newId(t, random), file: f, blockPos, blockType, text, createdAt: new Date(t).toISOString() },
      ]
    })
  }

  async function reindex(file, changes) {
    if (!Array.isArray(changes) || changes.length === 0) return false
    const f = normalise(file)
    const moves = new Map(changes.map((c) => [c.oldBlockPos, c.newBlockPos]))
    return change(bookRootOf(f), (list) => {
      if (!list.some((b) => b.file === f)) return null
      let changed = false
      const next = []
      for (const b of list) {
        if (b.file !== f || !moves.has(b.blockPos)) {
          next.push(b)
          continue
        }
        const to = moves.get(b.blockPos)
        changed = true
        if (to >= 0) next.push({ ...b, blockPos: to })
      }
      return changed ? next : null
    })
  }

  function clearForFile(file) {
    const f = normalise(file)
    return change(bookRootOf(f), (list) => {
      const next = list.filter((b) => b.file !== f)
      return next.length === list.length ? null : next
    })
  }

  function removeById(id, book) {
    return change(book ?? '', (list) => {
      const next = list.filter((b) => b.id !== id)
      return next.length === list.length ? null : next
    })
  }

  async function removeMany(entries) {
    const byBook = new Map()
    for (const e of entries || []) {
      const book = e.bookRoot ?? ''
      if (!byBook.has(book)) byBook.set(book, new Set())
      byBook.get(book).add(e.id)
    }
    let any = false
    for (const [book, ids] of byBook) {
      const removed = await change(book, (list) => {
        const next = list.filter((b) => !ids.has(b.id))
        return next.length === list.length ? null : next
      })
      any = any || removed
    }
    return any
  }

  return {
    loadBook,
    invalidate,
    getBookmarks,
    getForFile,
    toggle,
    reindex,
    clearForFile,
    removeById,
    removeMany,
    bookRootOf,
    bookmarksByRoot: readonly(lists),
  }
}

let shared = null
export function useBookmarkStore() {
  shared ??= createBookmarkStore()
  return shared
}
