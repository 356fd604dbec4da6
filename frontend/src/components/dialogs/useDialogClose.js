// Keys of the page's dialogs.
//
// Every open dialog is a layer: a daisyUI modal (`.modal.modal-open`) or an
// element marked `data-dialog-layer` (a question shown inside a dialog). The
// layer that starts last in the document is on top: the modals share one
// stacking level, so a later one is painted over an earlier one, and a
// question or a dialog inside a dialog starts after the dialog itself.
//
// One listener serves them all (installDialogKeys, once for the page):
// - Escape presses the top layer's cancelling button, exactly as a click
//   would, so a dialog closes the way its "Отмена" closes it; while that
//   button is disabled (a request is running) the dialog stays. The button
//   is the one marked `data-dialog-cancel`, else "Отмена", else "Закрыть",
//   else the "✕" in the corner.
// - Enter presses the top layer's one primary button (marked
//   `data-dialog-confirm` or styled `btn-primary`; those of its button row
//   when it has one). With none, or several, Enter does nothing. Enter keeps
//   its own meaning in a multi-line field, on a button or link, in a form
//   (which submits itself) and wherever a handler has taken it already.
// - A key pressed where the top layer covers the page (focus left in the
//   editor or on a button behind the dialog) goes to the dialog and to
//   nothing behind it.
// - Tab and Shift+Tab move the focus among the controls of the top layer
//   only, from the last back to the first and the other way round; pressed
//   while the focus is still behind the dialog they bring it in. Nothing
//   behind an open dialog can be reached from the keyboard. The editor's
//   own small dialogs, drawn above everything and marked
//   `data-focus-trap`, hold the focus the same way while they are open.
// Only the top layer answers, so Escape closes one dialog at a time, and
// none while a context menu is open (the menu closes on it).
// Dialogs with key handling of their own mark their layer
// `data-dialog-keys="own"` and ask isTopDialog before acting; the focus
// stays in them all the same.
import { onBeforeUnmount, watch } from 'vue'

const LAYER = '.modal.modal-open, [data-dialog-layer]'
const MENU = '[role="menu"]'

export function topDialog(doc = document) {
  const layers = doc.querySelectorAll(LAYER)
  return layers.length ? layers[layers.length - 1] : null
}

// True when `el` is the top layer, or when no layer is in the document (a
// dialog mounted on its own answers its keys).
export function isTopDialog(el) {
  if (!el?.isConnected) return true
  const top = topDialog(el.ownerDocument)
  return !top || top === el
}

const text = (el) => el.textContent.replace(/\s+/g, ' ').trim()
const disabled = (el) => el.disabled === true || el.getAttribute('aria-disabled') === 'true'

// The layer's own controls: not those of a layer inside it.
function controlsOf(layer) {
  return [...layer.querySelectorAll('button, [data-dialog-cancel], [data-dialog-confirm]')].filter(
    (el) => el.closest(LAYER) === layer,
  )
}

export function cancelOf(layer) {
  const own = controlsOf(layer)
  const buttons = own.filter((el) => el.tagName === 'BUTTON')
  return (
    own.find((el) => el.hasAttribute('data-dialog-cancel')) ??
    buttons.find((b) => text(b) === 'Отмена') ??
    buttons.find((b) => text(b) === 'Закрыть') ??
    buttons.find((b) => text(b) === '✕' || b.getAttribute('aria-label') === 'Закрыть') ??
    null
  )
}

export function confirmOf(layer) {
  const own = controlsOf(layer)
  const inRow = own.filter((el) => el.closest('.modal-action'))
  const primaries = (inRow.length ? inRow : own).filter((el) => el.matches('[data-dialog-confirm], .btn-primary'))
  return primaries.length === 1 ? primaries[0] : null
}

// Places where Enter already means something.
const ENTER_OWNERS = 'textarea, select, button, a[href], summary, form, [contenteditable="true"], [contenteditable=""]'

// An element painted above the dialogs (the editor's full-screen modes and
// its own small dialogs, a context menu) keeps its keys.
function coveredBy(target, layer) {
  const modal = layer.closest('.modal') ?? layer
  const level = Number(getComputedStyle(modal).zIndex) || 0
  for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
    const style = getComputedStyle(el)
    if (style.position === 'fixed' && Number(style.zIndex) > level) return false
  }
  return true
}

function press(el, event) {
  event.preventDefault()
  if (!disabled(el)) el.click()
}

function answer(event, layer, inside) {
  if (event.key === 'Escape') {
    const cancel = cancelOf(layer)
    if (cancel) press(cancel, event)
    else if (!inside) event.preventDefault()
    return
  }
  if (event.repeat) {
    if (!inside) event.preventDefault()
    return
  }
  if (inside && event.target.closest?.(ENTER_OWNERS)) return
  const confirm = confirmOf(layer)
  if (confirm) press(confirm, event)
  else if (!inside) event.preventDefault()
}

function keyOf(event) {
  if (event.key !== 'Escape' && event.key !== 'Enter') return null
  if (event.isComposing || event.keyCode === 229) return null
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return null
  const doc = event.target.ownerDocument ?? document
  // A context menu is drawn above every dialog: Escape closes it first.
  if (event.key === 'Escape' && doc.querySelector(MENU)) return null
  const layer = topDialog(doc)
  if (!layer || layer.getAttribute('data-dialog-keys') === 'own') return null
  return layer
}

// ---- the focus trap ----------------------------------------------------------

const TRAP = '[data-focus-trap]'
const FOCUSABLE =
  'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"], [contenteditable=""]'

// The layer that holds the focus: an editor dialog above everything while
// one is open, else the top dialog.
export function trapLayer(doc = document) {
  const above = doc.querySelectorAll(TRAP)
  return above.length ? above[above.length - 1] : topDialog(doc)
}

function shown(el, layer) {
  for (let a = el; a && a !== layer.parentElement; a = a.parentElement) {
    if (a.hidden) return false
    const style = getComputedStyle(a)
    if (style.display === 'none') return false
    if (a === el && style.visibility === 'hidden') return false
  }
  return true
}

// The controls of a layer the keyboard reaches, in document order: not
// disabled, not taken out of the order (tabindex -1), shown, and not those
// of a layer inside it (a question over the dialog holds the focus itself).
// Of a group of radio buttons only the chosen one (or the first) counts, as
// the browser's own order has it.
export function focusablesOf(layer) {
  const found = [...layer.querySelectorAll(FOCUSABLE)].filter(
    (el) =>
      !el.disabled &&
      el.tabIndex >= 0 &&
      !(el.tagName === 'INPUT' && el.type === 'hidden') &&
      el.closest(`${LAYER}, ${TRAP}`) === layer &&
      shown(el, layer),
  )
  return found.filter((el) => {
    if (el.type !== 'radio' || !el.name) return true
    const group = found.filter((o) => o.type === 'radio' && o.name === el.name)
    const chosen = group.find((o) => o.checked)
    return chosen ? chosen === el : group[0] === el
  })
}

function onTab(event) {
  if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return
  const doc = event.target.ownerDocument ?? document
  if (doc.querySelector(MENU)) return
  const layer = trapLayer(doc)
  if (!layer) return
  const target = event.target.nodeType === 1 ? event.target : null
  // Something drawn above the dialogs (the editor's full-screen modes) keeps
  // its keys.
  if (target && !layer.contains(target) && !layer.matches(TRAP) && !coveredBy(target, layer)) return
  event.preventDefault()
  event.stopPropagation()
  const list = focusablesOf(layer)
  if (!list.length) return
  const active = doc.activeElement
  const at = list.findIndex((el) => el === active || el.contains(active))
  const next = at < 0 ? (event.shiftKey ? list.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + list.length) % list.length
  list[next].focus()
}

// Before anything else sees the key: one pressed outside the top dialog
// goes to the dialog, and no further.
function onCapture(event) {
  if (event.key === 'Tab') return onTab(event)
  const layer = keyOf(event)
  if (!layer) return
  const target = event.target.nodeType === 1 ? event.target : null
  if (target && layer.contains(target)) return
  if (target && !coveredBy(target, layer)) return
  event.stopPropagation()
  answer(event, layer, false)
}

// After the element the key was pressed in: a field that used Enter or
// Escape (a list that closed, a name that was confirmed) has taken it.
function onBubble(event) {
  if (event.defaultPrevented) return
  const layer = keyOf(event)
  if (!layer || !layer.contains(event.target)) return
  answer(event, layer, true)
}

export function installDialogKeys(target = window) {
  target.addEventListener('keydown', onCapture, true)
  target.addEventListener('keydown', onBubble)
  return () => {
    target.removeEventListener('keydown', onCapture, true)
    target.removeEventListener('keydown', onBubble)
  }
}

// Escape closes a dialog while it is shown (the editor's small dialogs, which
// are drawn above the page's own).
export function useEscapeToClose(visible, close) {
  const onKey = (e) => {
    if (e.key === 'Escape') close()
  }
  const stop = () => window.removeEventListener('keydown', onKey)
  watch(
    visible,
    (shown) => {
      stop()
      if (shown) window.addEventListener('keydown', onKey)
    },
    { immediate: true },
  )
  onBeforeUnmount(stop)
}
