// Where the notices stand: at the bottom right, unless that would cover a
// button of an open dialog. Then the stack moves up to the lowest place that
// covers none of them (just above a button, just below one, or the top of
// the window). A dialog with buttons all down its height (one per row) has
// no such place; then the notices leave free at least the buttons that
// answer the dialog: its button row and the ✕ in its corner. A tall stack in
// a small window may find no place beside both (the ✕ at the top, the row at
// the bottom); then it leaves the row free and may lie over the ✕, which
// only does what the row's "Закрыть" or "Отмена" does.

export const DIALOG_BUTTONS = '.modal.modal-open button'
export const DIALOG_ANSWERS = '.modal.modal-open .modal-action, .modal.modal-open .modal-box > button'
export const DIALOG_ROW = '.modal.modal-open .modal-action'
const IN_TURN = [DIALOG_BUTTONS, DIALOG_ANSWERS, DIALOG_ROW]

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

// The stack's top for the dialogs now open: toastTop with the buttons to
// keep free, fewer at each try (IN_TURN); null for the usual place when no
// try finds one. rectsOf(selector) gives the rectangles of a selector's
// elements.
export function stackTop(view, stack, rectsOf) {
  for (const selector of IN_TURN) {
    const top = toastTop(view, stack, rectsOf(selector))
    if (top !== undefined) return top
  }
  return null
}
