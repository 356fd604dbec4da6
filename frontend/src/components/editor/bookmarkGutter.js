// Bookmark positions in the editor: how a transaction moves them, which text
// blocks get a gutter button and where.

const TEXT_LIMIT = 80
const BUTTON_SIZE = 20

// Maps one position (associating left) through every step of a transaction;
// -1 when the block that started there is gone: its opening was deleted, or
// it lay inside a replaced range. A block whose opening was replaced by
// another (a paragraph made a heading) keeps its bookmark.
export function mapBlockPos(transaction, pos) {
  let cur = pos
  for (const map of transaction.mapping.maps) {
    let gone = false
    map.forEach((oldStart, oldEnd, newStart, newEnd) => {
      if (oldStart < cur && cur < oldEnd) gone = true
      if (cur === oldStart && oldEnd > oldStart && newEnd === newStart) gone = true
    })
    if (gone) return -1
    cur = map.map(cur, -1)
  }
  return cur
}

// The list bookmark-reindex carries: one entry per bookmark that moved or
// whose block was deleted.
export function bookmarkMoves(transaction, bookmarks, file) {
  const moves = []
  for (const bm of bookmarks) {
    if (typeof bm?.blockPos !== 'number') continue
    const next = mapBlockPos(transaction, bm.blockPos)
    if (next !== bm.blockPos) moves.push({ oldBlockPos: bm.blockPos, newBlockPos: next, file })
  }
  return moves
}

// The innermost text block around a resolved position.
export function blockInfoAt($pos) {
  for (let d = $pos.depth; d > 0; d--) {
    const node = $pos.node(d)
    if (node.isTextblock) {
      return { blockPos: $pos.before(d), blockType: node.type.name, text: node.textContent.slice(0, TEXT_LIMIT) }
    }
  }
  return null
}

// Rows reach this far beyond the visible part of the editor, so that a
// short scroll shows buttons at once.
const MARGIN_PX = 600

function elementAt(view, pos) {
  let el = view.nodeDOM(pos)
  if (el && el.nodeType !== 1) el = el.parentElement
  return el
}

// The document range whose top-level blocks lie within [top, bottom] (client
// coordinates). The blocks stand one below the other, so two binary searches
// over them find it with a few measurements, however long the document.
function rangeInView(view, top, bottom) {
  const doc = view.state.doc
  const starts = []
  doc.forEach((node, offset) => starts.push(offset))
  const rect = (i) => elementAt(view, starts[i])?.getBoundingClientRect() ?? null
  const firstWhere = (from, test) => {
    let lo = from
    let hi = starts.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (test(rect(mid))) hi = mid
      else lo = mid + 1
    }
    return lo
  }
  const first = firstWhere(0, (r) => !r || r.bottom >= top)
  const end = firstWhere(first, (r) => r && r.top > bottom)
  if (first >= end) return null
  return { from: starts[first], to: starts[end - 1] + doc.child(end - 1).nodeSize }
}

// One row per text block whose element exists, with its offset from the top
// of the container: level with the block's first line. With a viewport (the
// scrolling element), only the blocks on screen and a margin around it get
// rows: the others' buttons could not be seen, and measuring every block of
// a long book after each keystroke is what made typing in it slow. A
// viewport that is not laid out (a hidden tab) gives no rows.
export function gutterRows(view, container, viewport = null) {
  const rows = []
  const doc = view.state.doc
  let from = 0
  let to = doc.content.size
  if (viewport) {
    const v = viewport.getBoundingClientRect()
    if (!(v.height > 0)) return rows
    const range = rangeInView(view, v.top - MARGIN_PX, v.bottom + MARGIN_PX)
    if (!range) return rows
    ;({ from, to } = range)
  }
  const box = container.getBoundingClientRect()
  doc.nodesBetween(from, to, (node, pos) => {
    if (!node.isTextblock) return true
    const el = elementAt(view, pos)
    if (!el) return false
    const anchor = el.closest?.('li') ?? el
    const style = getComputedStyle(el)
    const fontSize = parseFloat(style.fontSize) || 16
    const lineHeight = style.lineHeight === 'normal' ? fontSize * 1.2 : parseFloat(style.lineHeight) || fontSize * 1.2
    const top =
      anchor.getBoundingClientRect().top -
      box.top +
      (parseFloat(style.paddingTop) || 0) +
      Math.max(0, (lineHeight - BUTTON_SIZE) / 2)
    rows.push({ blockPos: pos, blockType: node.type.name, text: node.textContent.slice(0, TEXT_LIMIT), top })
    return false
  })
  return rows
}
