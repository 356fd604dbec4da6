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

describe('naming in the tree', () => {
  function naming(listing) {
    const files = {
      readDirectory: vi.fn(async () => ({ success: true, files: listing })),
      createFile: vi.fn(async () => ({ success: true })),
      renameFile: vi.fn(async () => ({ success: true })),
    }
    const tabs = ref([{ id: '1', path: 'Книга/глава.html', name: 'глава.html', type: 'editor' }])
    const store = { tabs, selectedPath: ref('Книга/глава.html'), activeTabId: ref('1'), saveSessionTabs: vi.fn() }
    const showDialog = vi.fn(async () => true)
    const tree = { refreshDirectory: vi.fn(), expandToFile: vi.fn() }
    const commands = createFileCommands({ files, store, tree: () => tree, showDialog, wait: async () => {} })
    return { commands, files, store, showDialog }
  }

  it('warns about an existing folder of the name and creates nothing, the dialog staying open', async () => {
    const { commands, files, showDialog } = naming([{ name: 'Черновики', isDir: true }])
    commands.newFile({ path: 'Книга', isDir: true })
    commands.dialog.name = ' Черновики '
    await commands.confirm()
    expect(showDialog.mock.calls[0][0].text).toBe('Папка с именем Черновики уже существует.')
    expect(files.createFile).not.toHaveBeenCalled()
    expect(commands.dialog.mode).toBe('new-file')
  })

  it.each([
    ['its own name', 'глава.html', 0, 'Книга/глава.html'],
    ['the name of another entry', 'пролог.html', 0, 'Книга/глава.html'],
    ['a new name', 'глава 1.html', 1, 'Книга/глава 1.html'],
  ])('renaming an open file to %s', async (_, name, renames, tabPath) => {
    const { commands, files, store } = naming([{ name: 'глава.html' }, { name: 'пролог.html' }])
    commands.rename({ path: 'Книга/глава.html', name: 'глава.html', isDir: false })
    commands.dialog.name = name
    await commands.confirm()
    expect(files.renameFile).toHaveBeenCalledTimes(renames)
    expect(store.tabs.value[0].path).toBe(tabPath)
    expect(store.selectedPath.value).toBe(tabPath)
    expect(commands.dialog.mode).toBe(null)
  })

  const trailingDot = 'Имя не может кончаться точкой или пробелом: уберите их в конце имени.'
  it.each([
    ['a new file', (c) => c.newFile({ path: 'Книга', isDir: true }), 'createFile', 'Глава 5.'],
    ['a new folder', (c) => c.newFolder({ path: 'Книга', isDir: true }), 'createFolder', 'Часть 2 '],
    ['a rename', (c) => c.rename({ path: 'Книга/глава.html', name: 'глава.html' }), 'renameFile', 'Глава 3. Отъезд.'],
  ])('%s the server refuses says why in the dialog, which stays open until the name changes', async (_, open, call, name) => {
    const { commands, files, store } = naming([])
    files[call] = vi.fn(async () => ({ success: false, error: 'Failed: ' + trailingDot, reason: trailingDot }))
    open(commands)
    commands.dialog.name = name
    await commands.confirm()
    expect(files[call]).toHaveBeenCalledTimes(1)
    expect(commands.dialog.mode).not.toBe(null)
    expect(commands.dialog.error).toBe(trailingDot)
    expect(commands.dialog.busy).toBe(false)
    expect(store.tabs.value[0].path).toBe('Книга/глава.html')

    // Sent again and accepted: the refusal goes with the dialog.
    files[call] = vi.fn(async () => ({ success: true }))
    commands.dialog.name = name.trim().replace(/\.$/, '')
    await commands.confirm()
    expect(commands.dialog.mode).toBe(null)
    expect(commands.dialog.error).toBe('')
  })
})
