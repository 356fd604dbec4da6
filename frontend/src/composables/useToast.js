// Short notices at the bottom right of the page. A toast lives 8 seconds
// after it was last pushed; pushing a text already shown only renews it; at
// most 5 are kept, the oldest dropped first. A toast pushed with a lifetime
// of 0 stays until it is closed or hidden by its id (a failed save): the
// others are dropped before it.
import { reactive } from 'vue'

export const TOAST_LIFETIME_MS = 8000
export const MAX_TOASTS = 5

const state = reactive({ items: [] })
const timers = new Map()
let next = 1

function arm(id, ms) {
  clearTimeout(timers.get(id))
  timers.delete(id)
  if (!(ms > 0)) return
  timers.set(
    id,
    setTimeout(() => hideToast(id), ms),
  )
}

export function showToast(message, kind = 'info', ms = TOAST_LIFETIME_MS) {
  const text = String(message)
  const shown = state.items.find((t) => t.message === text)
  if (shown) {
    shown.kind = kind
    shown.sticky = !(ms > 0)
    arm(shown.id, ms)
    return shown.id
  }
  const id = next++
  state.items.push({ id, message: text, kind, sticky: !(ms > 0) })
  while (state.items.length > MAX_TOASTS) hideToast((state.items.find((t) => !t.sticky) ?? state.items[0]).id)
  arm(id, ms)
  return id
}

export function hideToast(id) {
  clearTimeout(timers.get(id))
  timers.delete(id)
  const i = state.items.findIndex((t) => t.id === id)
  if (i >= 0) state.items.splice(i, 1)
}

export function useToastState() {
  return state
}
