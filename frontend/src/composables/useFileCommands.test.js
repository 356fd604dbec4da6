import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createFileCommands } from './useFileCommands.js'
import { saveAllFailureMessage } from './useSaving.js'

function setup({ saved = { ok: true, failed: [] } } = {}) {
  const files = {
    deleteFile: vi.fn(async () => ({ success: true })),
    readDirectory: vi.fn(async () => ({ success: true, files: [] })),
  }
  const tabs = ref([
    { id: '1', path: 'Книга/Часть/а.html', type: 'editor' },
    { id: '2', path: 'Книга/Часть 2/б.html', type: 'editor' },
  ])
  const store = {
    tabs,
    selectedPath: ref('Книга/Часть'),
    closeTab: vi.fn(async (id) => {
      tabs.value = tabs.value.filter((t) => t.id !== id)
    }),
  }
  const parent = { removeChild: vi.fn() }
  const tree = { getTreeNodeRef: vi.fn(() => parent), refreshDirectory: vi.fn(), moveNode: vi.fn() }
  const showError = vi.fn(async () => {})
  const commands = createFileCommands({
    files,
    store,
    tree: () => tree,
    saveAll: vi.fn(async () => saved),
    showDialog: vi.fn(async () => true),
    showError,
    saveAllFailureMessage,
    wait: async () => {},
  })
  return { commands, files, store, tree, parent, showError }
}

describe('deleting from the tree', () => {
  it('deletes nothing when an open document cannot be saved first', async () => {
    const { commands, files, showError, store } = setup({ saved: { ok: false, failed: [{ path: 'Книга/Часть/а.html' }] } })
    expect(await commands.remove({ path: 'Книга/Часть', name: 'Часть', isDir: true })).toBe(false)
    expect(files.deleteFile).not.toHaveBeenCalled()
    expect(showError).toHaveBeenCalledWith(saveAllFailureMessage(['Книга/Часть/а.html']))
    expect(store.tabs.value).toHaveLength(2)
  })

  it('closes the tabs under a deleted folder only, and clears its selection', async () => {
    const { commands, store, parent } = setup()
    expect(await commands.remove({ path: 'Книга/Часть', name: 'Часть', isDir: true })).toBe(true)
    expect(store.tabs.value.map((t) => t.path)).toEqual(['Книга/Часть 2/б.html'])
    expect(parent.removeChild).toHaveBeenCalledWith('Книга/Часть')
    expect(store.selectedPath.value).toBe('')
  })
})
