// The last ten texts copied or cut in any editor of the page, newest first.
// Kept in local storage, so the list survives a reload and is shared with the
// other open windows of the application (they reload it on "storage").
import { reactive } from 'vue'

export const CLIPBOARD_KEY = 'tiptap-clipboard-history'
export const CLIPBOARD_LIMIT = 10

const state = reactive({ items: [] })

function storage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

function read() {
  try {
    const parsed = JSON.parse(storage()?.getItem(CLIPBOARD_KEY) ?? '[]')
    if (!Array.isArray(parsed)) return []
    return parsed.filter((t) => typeof t === 'string' && t.trim() !== '').slice(0, CLIPBOARD_LIMIT)
  } catch {
    return []
  }
}

function store() {
  try {
    storage()?.setItem(CLIPBOARD_KEY, JSON.stringify(state.items))
  } catch {
    // A full or closed storage only costs the history.
  }
}

export function loadClipboardHistory() {
  state.items = read()
  return state.items
}

export function addToClipboardHistory(text) {
  if (typeof text !== 'string' || text.trim() === '') return
  const key = text.trim()
  state.items = [text, ...state.items.filter((t) => t.trim() !== key)].slice(0, CLIPBOARD_LIMIT)
  store()
}

export function clearClipboardHistory() {
  state.items = []
  store()
}

export function useClipboardHistory() {
  return state
}

if (typeof window !== 'undefined') {
  loadClipboardHistory()
  window.addEventListener('storage', (e) => {
    if (e.key === CLIPBOARD_KEY || e.key === null) loadClipboardHistory()
  })
}

// Up to 80 characters of a text on one line, for the history list.
export function clipboardPreview(text) {
  const flat = String(text).replace(/\s+/g, ' ').trim()
  return flat.length > 80 ? `${flat.slice(0, 80)}…` : flat
}

// A history entry as editor content: one plain paragraph per line.
export function textToParagraphs(text) {
  return String(text)
    .split('\n')
    .map((line) => (line === '' ? { type: 'paragraph' } : { type: 'paragraph', content: [{ type: 'text', text: line }] }))
}
