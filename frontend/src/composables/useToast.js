// Short notices over the page.
import { reactive } from 'vue'

const state = reactive({ items: [] })
let next = 1

export function showToast(message, kind = 'info', ms = 4000) {
  const id = next++
  state.items.push({ id, message, kind })
  setTimeout(() => hideToast(id), ms)
}

export function hideToast(id) {
  const i = state.items.findIndex((t) => t.id === id)
  if (i >= 0) state.items.splice(i, 1)
}

export function useToastState() {
  return state
}
