// A tab store and saver over an in-memory library, for tests.
import { vi } from 'vitest'
import { createTabsStore } from '../stores/tabs.js'
import { createSaver } from '../composables/useSaving.js'

// An in-memory library behind the files API client.
export function fakeFiles(docs = {}) {
  return {
    docs,
    writes: [],
    async readFile(path) {
      if (!(path in docs)) return { success: false, content: '', error: 'Failed to read file: Bad Request' }
      const d = docs[path]
      return typeof d === 'string' ? { success: true, content: d, mismatch: false } : { success: true, mismatch: false, ...d }
    },
    async readFileRaw() {
      return { success: false, error: 'no' }
    },
    writeFile: vi.fn(async function (path, content, options) {
      this.writes.push({ path, content, options })
      return { success: true }
    }),
  }
}

export function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial))
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  }
}

// notices: { toast, hideToast } to use instead of counting fakes.
export function setup({ docs = {}, storage = memoryStorage(), session = {}, autoSave = false, dialogAnswer = 'cancel', notices } = {}) {
  const files = fakeFiles(docs)
  const dialogs = { show: vi.fn(async () => dialogAnswer), error: vi.fn(async () => {}) }
  const merged = []
  let toasts = 0
  const toast = notices?.toast ?? vi.fn(() => ++toasts)
  const hideToast = notices?.hideToast ?? vi.fn()
  let saver
  const store = createTabsStore({
    files,
    storage,
    dialogs,
    mergeSession: (f) => merged.push(f),
    getSession: () => session,
    askEncoding: vi.fn(async () => null),
    hooks: {
      onDirtyActive: (tab, changedAt) => saver.scheduleAutosave(tab, changedAt),
      tabClosed: (id) => saver.forgetTab(id),
      saveTab: (tab) => saver.saveTab(tab),
    },
  })
  saver = createSaver({
    store,
    files,
    askEncoding: vi.fn(async () => null),
    askLoss: vi.fn(async () => 'cancel'),
    showDialog: dialogs.show,
    encodingName: (l) => l,
    toast,
    hideToast,
    config: () => ({ autoSave }),
    refreshVersions: () => {},
  })
  return { store, saver, files, dialogs, storage, merged, toast, hideToast }
}

