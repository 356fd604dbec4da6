// Where the notices stand: at the bottom right, unless that would cover a
// control of an open dialog (a button, a field, a check box, a link). While
// a dialog is open and the window leaves room enough to its right, the
// notices stand there, narrowed to that room, beside everything the dialog
// holds. Otherwise
// the stack moves up to the lowest place that covers none of them (just
// above a control, just below one, or the top of the window). A dialog with
// controls all down its height (a button or two on every row of a list) has
// no such place; then the stack waits behind the dialogs, to come back on
// top when they close: a notice that covers a control the writer needs is
// worse than one that is dimmed for a while, and a notice that stays (a
// failed save) is still there afterwards.

export const DIALOG_CONTROLS = ['button', 'input', 'select', 'textarea', 'a[href]']
  .map((c) => `.modal.modal-open ${c}`)
  .join(', ')
export const DIALOG_BOXES = '.modal.modal-open .modal-box'

// The narrowest a notice may be made to stand beside a dialog.
export const MIN_BESIDE = 240

const GAP = 8

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom

// view: { height }; stack: { left, right, height, pad } — the container's
// sides and its full height with its padding `pad`, which may lie over
// anything; avoid: rectangles { left, top, right, bottom }. Gives the top of
// the container, null for the usual place at the bottom, or undefined when
// every place covers one of them.
export function toastTop(view, stack, avoid) {
  const { left, right, height, pad = 0 } = stack
  const lowest = view.height - height
  const cards = (top) => ({ left: left + pad, right: right - pad, top: top + pad, bottom: top + height - pad })
  const free = (top) => top >= 0 && top <= lowest && !avoid.some((r) => overlaps(cards(top), r))
  if (free(lowest)) return null
  const tries = [0]
  for (const r of avoid) tries.push(r.top - GAP - height + pad, r.bottom + GAP - pad)
  const found = tries.sort((a, b) => b - a).find(free)
  return found === undefined ? undefined : Math.round(found)
}

// The stack's place for the dialogs now open: { top, behind }, top as
// toastTop gives it (null: the usual place), behind true when no place keeps
// every control free. rectsOf(selector) gives the rectangles of a selector's
// elements as far as they are shown.
export function stackPlace(view, stack, rectsOf) {
  const top = toastTop(view, stack, rectsOf(DIALOG_CONTROLS))
  return top === undefined ? { top: null, behind: true } : { top, behind: false }
}

// The width of a notice beside the open dialogs: the room between their
// right edge (boxes and controls) and the window's, less the gap and the
// stack's padding `pad`, at most `full`; null with no dialog open or too
// little room.
export function besideWidth(view, boxes, pad, full) {
  if (!boxes.length) return null
  const room = view.width - Math.max(...boxes.map((b) => b.right)) - GAP - 2 * pad
  return room >= MIN_BESIDE ? Math.floor(Math.min(full, room)) : null
}

// The part of `rect` left to be seen inside the clipping boxes of the
// element's scrolled ancestors (a row scrolled out of its list lies under
// nothing the writer can reach); null when nothing is left.
export function shownPart(rect, clips) {
  let r = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom }
  for (const c of clips) {
    r = { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom) }
  }
  return r.right > r.left && r.bottom > r.top ? r : null
}
