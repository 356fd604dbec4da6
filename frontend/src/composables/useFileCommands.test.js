import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createFileCommands } from './useFileCommands.js'
import { saveAllFailureMessage } from './useSaving.js'
import { setup as shellSetup } from '../test-support/shell.js'
import { NAME_CHARACTER_TEXT } from '../utils/names.js'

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
  async function naming(listing) {
    const { store, files } = shellSetup({ docs: { 'Книга/глава.html': '<p>Глава</p>' } })
    Object.assign(files, {
      readDirectory: vi.fn(async () => ({ success: true, files: listing })),
      createFile: vi.fn(async () => ({ success: true })),
      renameFile: vi.fn(async () => ({ success: true })),
    })
    await store.openFile('Книга/глава.html')
    const showDialog = vi.fn(async () => true)
    const tree = { refreshDirectory: vi.fn(), expandToFile: vi.fn() }
    const commands = createFileCommands({ files, store, tree: () => tree, showDialog, wait: async () => {} })
    return { commands, files, store, showDialog }
  }

  it('warns about an existing folder of the name and creates nothing, the dialog staying open', async () => {
    const { commands, files, showDialog } = await naming([{ name: 'Черновики', isDir: true }])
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
    const { commands, files, store } = await naming([{ name: 'глава.html' }, { name: 'пролог.html' }])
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
    const { commands, files, store } = await naming([])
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

describe('a slash in a typed name', () => {
  // The server takes a new entry's path: sent, «Книга/Глава» would make a
  // folder «Книга» with «Глава» in it. Every name dialog refuses it as the
  // server refuses it in a rename, and sends nothing.
  it.each([
    ['a new file', (c) => c.newFile({ path: 'Книга', isDir: true }), 'createFile', 'Книга/Глава'],
    ['a new folder', (c) => c.newFolder({ path: 'Книга', isDir: true }), 'createFolder', 'a/b'],
    ['a rename', (c) => c.rename({ path: 'Книга/глава.html', name: 'глава.html' }), 'renameFile', 'x/глава.html'],
    ['a backslash', (c) => c.newFile({ path: 'Книга', isDir: true }), 'createFile', 'a\\b'],
  ])('%s is refused in the dialog, which stays open', async (_, open, call, name) => {
    const { store, files } = shellSetup({ docs: { 'Книга/глава.html': '<p>Глава</p>' } })
    Object.assign(files, {
      readDirectory: vi.fn(async () => ({ success: true, files: [] })),
      createFile: vi.fn(async () => ({ success: true })),
      createFolder: vi.fn(async () => ({ success: true })),
      renameFile: vi.fn(async () => ({ success: true })),
    })
    const commands = createFileCommands({ files, store, tree: () => null, showDialog: vi.fn(), wait: async () => {} })
    open(commands)
    commands.dialog.name = name
    await commands.confirm()
    expect(files[call]).not.toHaveBeenCalled()
    expect(commands.dialog.mode).not.toBe(null)
    expect(commands.dialog.error).toBe(NAME_CHARACTER_TEXT)
  })
})

describe('open tabs after a rename or move in the tree', () => {
  // A real tab store over an in-memory library, three documents open, the
  // one in the subfolder with unsaved edits.
  async function opened() {
    const docs = { 'Книга/а.html': '<p>а</p>', 'Книга/Часть/б.html': '<p>б</p>', 'Книга 2/в.html': '<p>в</p>' }
    const shell = shellSetup({ docs, dialogAnswer: 'discard' })
    const { store, saver, files } = shell
    for (const p of Object.keys(docs)) await store.openFile(p)
    store.updateContent(store.findByPath('Книга/Часть/б.html').id, '<p>б правка</p>')
    Object.assign(files, {
      readDirectory: vi.fn(async () => ({ success: true, files: [{ name: 'Книга', isDir: true }] })),
      renameFile: vi.fn(async () => ({ success: true })),
    })
    const tree = { refreshDirectory: vi.fn(), expandToFile: vi.fn(), moveNode: vi.fn(), reload: vi.fn() }
    const refreshVersions = vi.fn()
    const commands = createFileCommands({ files, store, tree: () => tree, showDialog: shell.dialogs.show, refreshVersions, wait: async () => {} })
    return { store, saver, files, tree, commands, refreshVersions }
  }

  it.each([
    ['renaming the folder', 'Роман', async (c) => {
      c.rename({ path: 'Книга', name: 'Книга', isDir: true })
      c.dialog.name = 'Роман'
      await c.confirm()
    }],
    ['dragging the folder into another', 'Полка/Книга', (c) => c.fileMoved({ operation: 'move', sourcePath: 'Книга', targetPath: 'Полка/Книга' })],
  ])('%s: the tabs inside take the new paths, keep their edits and save there; the watch list is read again', async (_, to, act) => {
    const { store, saver, files, commands, refreshVersions } = await opened()
    await act(commands)
    expect(store.tabs.value.map((t) => [t.path, t.isDirty])).toEqual([
      [`${to}/а.html`, false],
      [`${to}/Часть/б.html`, true],
      ['Книга 2/в.html', false],
    ])
    expect(refreshVersions).toHaveBeenCalled()
    expect(await saver.saveTab(store.findByPath(`${to}/Часть/б.html`))).toBe(true)
    expect(files.writes.map((w) => [w.path, w.content])).toEqual([[`${to}/Часть/б.html`, '<p>б правка</p>']])
  })
})
