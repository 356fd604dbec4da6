// The bookmarks panel's state: the books of the library with their
// bookmarks arranged as folders and files. Shared by the page.
import { computed, reactive, ref } from 'vue'
import { useFilesApi } from '../api/files.js'
import { useBookmarkStore } from '../stores/bookmarks.js'

export function buildBookNode(book, list) {
  const root = { kind: 'book', path: book, label: book, bookRoot: book, children: [] }
  const byPath = new Map()
  for (const bm of list) {
    const file = String(bm.file ?? '').replace(/^\.?\//, '')
    const parts = file.split('/').filter(Boolean)
    if (parts.length < 2 || parts[0] !== book) {
      console.warn('Skipping a bookmark outside its book:', book, bm.file)
      continue
    }
    let parent = root
    for (let i = 1; i < parts.length - 1; i++) {
      const path = parts.slice(0, i + 1).join('/')
      let folder = byPath.get(path)
      if (!folder) {
        folder = { kind: 'folder', path, label: parts[i], bookRoot: book, children: [] }
        byPath.set(path, folder)
        parent.children.push(folder)
      }
      parent = folder
    }
    const filePath = parts.join('/')
    let fileNode = byPath.get(filePath)
    if (!fileNode) {
      fileNode = { kind: 'file', path: filePath, label: parts[parts.length - 1], bookRoot: book, children: [], filePath }
      byPath.set(filePath, fileNode)
      parent.children.push(fileNode)
    }
    fileNode.children.push({
      kind: 'bookmark',
      path: `${filePath}#${bm.id}`,
      label: bm.text ? bm.text : '(без текста)',
      bookRoot: book,
      children: [],
      filePath,
      bookmark: bm,
    })
  }
  return root.children.length ? root : null
}

export function countBookmarksUnder(node) {
  if (!node) return 0
  if (node.kind === 'bookmark') return 1
  return (node.children || []).reduce((n, c) => n + countBookmarksUnder(c), 0)
}

function collectBookmarks(node, out = []) {
  if (node.kind === 'bookmark') out.push({ id: node.bookmark.id, bookRoot: node.bookRoot })
  for (const c of node.children || []) collectBookmarks(c, out)
  return out
}

export function createBookmarksTree(deps = {}) {
  const store = deps.store ?? useBookmarkStore()
  const files = deps.files ?? useFilesApi()
  const books = ref([])
  const isLoading = ref(false)
  const loaded = ref(false)
  const expandedPaths = reactive(new Set())

  const tree = computed(() =>
    books.value.map((book) => buildBookNode(book, store.getBookmarks(book))).filter(Boolean),
  )

  async function discoverBooks() {
    const result = await files.readDirectory('.')
    if (!result.success) {
      console.warn('Failed to list books:', result.error)
      return []
    }
    return (result.files || []).filter((f) => f.isDir && !String(f.name).startsWith('.')).map((f) => f.name)
  }

  async function reload(force = false) {
    isLoading.value = true
    try {
      if (force) store.invalidate()
      const found = await discoverBooks()
      await Promise.all(found.map((b) => store.loadBook(b)))
      books.value = found
      loaded.value = true
    } finally {
      isLoading.value = false
    }
  }

  const ensureLoaded = () => (loaded.value ? Promise.resolve() : reload(false))

  function toggleExpand(path) {
    if (expandedPaths.has(path)) expandedPaths.delete(path)
    else expandedPaths.add(path)
  }

  function expandAllBooks() {
    for (const node of tree.value) expandedPaths.add(node.path)
  }

  const removeAllUnder = (node) => store.removeMany(collectBookmarks(node))

  function reset() {
    books.value = []
    loaded.value = false
    expandedPaths.clear()
  }

  return {
    tree,
    isLoading,
    expandedPaths,
    toggleExpand,
    expandAllBooks,
    reload,
    ensureLoaded,
    countBookmarksUnder,
    removeAllUnder,
    reset,
  }
}

let shared = null
export function useBookmarksTree() {
  shared ??= createBookmarksTree()
  return shared
}
