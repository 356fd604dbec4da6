// An editor's bookmarks: the gutter of buttons beside its text blocks (laid
// out again at most once a frame), the bookmarks' positions kept in step
// with edits, and going to a bookmark.
import { computed, ref, watch } from 'vue'
import { bookmarkMoves, blockInfoAt, gutterRows } from './bookmarkGutter.js'

// editor: the editor (ref); gutterBox, scroller: the elements (refs);
// props: the editor's props (enableBookmarks, enableGutter, bookmarks,
// docPath); emit: the editor's emit.
export function useBookmarkGutter({ editor, gutterBox, scroller, props, emit }) {
  const gutter = ref([])
  const dialogOpen = ref(false)
  let frame = 0

  function reindex(transaction) {
    if (!props.enableBookmarks || !props.bookmarks.length) return
    const moves = bookmarkMoves(transaction, props.bookmarks, props.docPath)
    if (moves.length) emit('bookmark-reindex', moves)
  }

  function recalc() {
    frame = 0
    const ed = editor.value
    if (!ed || !props.enableGutter || !props.enableBookmarks || !gutterBox.value) {
      gutter.value = []
      return
    }
    gutter.value = gutterRows(ed.view, gutterBox.value, scroller.value)
  }

  function schedule() {
    if (frame || typeof requestAnimationFrame === 'undefined') return
    frame = requestAnimationFrame(recalc)
  }

  function cancel() {
    if (frame && typeof cancelAnimationFrame !== 'undefined') cancelAnimationFrame(frame)
  }

  const bookmarked = computed(() => new Set(props.bookmarks.map((b) => b.blockPos)))

  function toggleAt(row) {
    emit('bookmark-toggle', { file: props.docPath, blockPos: row.blockPos, blockType: row.blockType, text: row.text })
  }

  function getCurrentBlockInfo() {
    const ed = editor.value
    return ed ? blockInfoAt(ed.state.selection.$from) : null
  }

  function scrollToBookmark(blockPos) {
    const ed = editor.value
    if (!ed) return
    const pos = Number(blockPos)
    if (!Number.isFinite(pos) || pos < 0 || pos >= ed.state.doc.content.size) return
    let el = ed.view.nodeDOM(pos)
    if (el && el.nodeType !== 1) el = el.parentElement
    el = el?.closest?.('li') ?? el
    el?.scrollIntoView?.({ behavior: 'smooth', block: 'center' })
    ed.chain().setTextSelection(Math.min(pos + 1, ed.state.doc.content.size)).focus().run()
  }

  // The bookmarks dialog of the editor's toolbar.
  function onSelect(bm) {
    if (typeof bm?.blockPos === 'number') {
      scrollToBookmark(bm.blockPos)
      emit('bookmark-navigate', { file: props.docPath, blockPos: bm.blockPos })
    }
    dialogOpen.value = false
  }

  function onClear() {
    emit('bookmark-clear-file', { file: props.docPath })
    dialogOpen.value = false
  }

  watch(
    () => [props.bookmarks, props.enableBookmarks, props.enableGutter],
    () => schedule(),
    { deep: true },
  )

  return {
    gutter,
    dialogOpen,
    bookmarked,
    reindex,
    schedule,
    cancel,
    toggleAt,
    getCurrentBlockInfo,
    scrollToBookmark,
    onSelect,
    onClear,
  }
}
