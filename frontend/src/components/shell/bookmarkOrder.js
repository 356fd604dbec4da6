// The bookmarks F2 walks through: those of files open in editor tabs (only
// the tab on screen in the distraction-free mode), in the order of their
// tabs in the tab list, then by position in the file.
import { bookRootOf } from '../../stores/bookmarks.js'

// editorTabs: the editor tabs in tab-list order; getBookmarks(book).
export function bookmarkCandidates(editorTabs, getBookmarks) {
  const tabOrder = new Map()
  editorTabs.forEach((t, i) => {
    if (!tabOrder.has(t.path)) tabOrder.set(t.path, i)
  })
  const books = [...new Set(editorTabs.map((t) => bookRootOf(t.path)))]
  return books
    .flatMap((b) => getBookmarks(b))
    .filter((bm) => tabOrder.has(bm.file))
    .sort((a, b) => tabOrder.get(a.file) - tabOrder.get(b.file) || a.blockPos - b.blockPos)
}

// A page-wide counter that starts before the first candidate.
export function createBookmarkCursor() {
  let at = -1
  return {
    next(count) {
      if (!count) return -1
      at = (at + 1) % count
      return at
    },
  }
}
