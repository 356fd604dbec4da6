// The side panel's width: dragged by the handle on its right edge, reset by
// a double click, never more than half the window, remembered in local
// storage and in the interface session.
import { ref } from 'vue'

export const DEFAULT_WIDTH = 320
export const MIN_WIDTH = 150
export const RAIL_WIDTH = 48
const KEY = 'sidebarWidth'

// deps: storage (localStorage-like), mergeSession, win (window-like, for
// tests).
export function useSidebarWidth(deps) {
  const win = deps.win ?? window
  const width = ref(DEFAULT_WIDTH)
  const dragging = ref(false)
  const half = () => Math.floor(win.innerWidth / 2)

  function store() {
    deps.storage.setItem(KEY, String(width.value))
    deps.mergeSession({ sidebarWidth: width.value })
  }

  function widthAt(pointerX) {
    return Math.round(Math.min(Math.max(pointerX - RAIL_WIDTH, MIN_WIDTH), Math.max(MIN_WIDTH, half())))
  }

  function onMove(event) {
    width.value = widthAt(event.clientX)
  }

  function onUp() {
    dragging.value = false
    win.removeEventListener('mousemove', onMove)
    win.removeEventListener('mouseup', onUp)
    store()
  }

  function beginDrag(event) {
    event.preventDefault?.()
    dragging.value = true
    win.addEventListener('mousemove', onMove)
    win.addEventListener('mouseup', onUp)
  }

  function reset() {
    width.value = DEFAULT_WIDTH
    store()
  }

  function onResize() {
    if (width.value > half()) {
      width.value = half()
      store()
    }
  }

  function start() {
    const stored = Number(deps.storage.getItem(KEY))
    if (Number.isFinite(stored) && stored >= MIN_WIDTH && stored <= half()) width.value = stored
    win.addEventListener('resize', onResize)
  }

  function stop() {
    win.removeEventListener('resize', onResize)
    win.removeEventListener('mousemove', onMove)
    win.removeEventListener('mouseup', onUp)
  }

  return { width, dragging, beginDrag, reset, start, stop, widthAt, onResize }
}
