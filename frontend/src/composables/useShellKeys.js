// The page's own shortcuts, and the bookmark moves two of them make:
// Ctrl+S saves the active tab, Ctrl+F2 or Alt+B sets or removes a bookmark
// at the cursor, F2 goes to the next bookmark of the open documents, Ctrl+W
// closes the active tab.
import { bookmarkCandidates, createBookmarkCursor } from '../components/shell/bookmarkOrder.js'

// store: the tabs store; bookmarks: the bookmark store; editorTabs: the
// open documents' tabs, in tab order.
export function createBookmarkJumps({ store, bookmarks, editorTabs }) {
  const cursor = createBookmarkCursor()

  function toggleHere() {
    const tab = store.activeTab.value
    if (tab?.type !== 'editor') return
    const info = store.editorOf(tab)?.getCurrentBlockInfo?.()
    if (info) bookmarks.toggle({ file: tab.path, ...info })
  }

  async function goTo({ file, blockPos }) {
    let tab = store.findByPath(file)
    if (!tab || tab.type !== 'editor') {
      tab = await store.openFile(file, { persistent: true })
      if (!tab) return
    } else if (store.activeTabId.value !== tab.id) {
      await store.activateTab(tab.id, { skipRestore: true })
    }
    const editor = store.editorOf(tab)
    await editor?.whenReady?.()
    editor?.scrollToBookmark(blockPos)
  }

  // In the distraction-free mode only the document on screen counts.
  function next() {
    const active = store.activeTab.value
    const focused = active?.type === 'editor' && store.editorOf(active)?.isDistractionFree?.()
    const candidates = bookmarkCandidates(focused ? [active] : editorTabs.value, bookmarks.getBookmarks)
    const at = cursor.next(candidates.length)
    if (at >= 0) goTo(candidates[at])
  }

  return { toggleHere, goTo, next }
}

// actions: { save, toggleBookmark, nextBookmark, closeActive }
export function createShellKeyHandler(actions) {
  return function onKeyDown(event) {
    const mod = event.ctrlKey || event.metaKey
    if (mod && !event.altKey && !event.shiftKey && event.code === 'KeyS') {
      event.preventDefault()
      actions.save()
    } else if ((mod && event.code === 'F2') || (event.altKey && !mod && !event.shiftKey && event.code === 'KeyB')) {
      event.preventDefault()
      actions.toggleBookmark()
    } else if (event.code === 'F2' && !mod && !event.altKey && !event.shiftKey) {
      event.preventDefault()
      actions.nextBookmark()
    } else if (mod && !event.altKey && !event.shiftKey && event.code === 'KeyW') {
      event.preventDefault()
      actions.closeActive()
    }
  }
}
