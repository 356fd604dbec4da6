// The file tree's own commands: new file, new folder, rename, delete, and
// what the page does after the tree moved something. Failures are logged and
// leave the tree as it was; the existence checks and the save-all before a
// deletion speak to the user, and a refused name or creation is said in the
// name dialog, which stays open.
import { reactive } from 'vue'
import { joinPath, lastSegment, parentOf } from '../utils/buildOrder.js'
import { typedNameRefusal } from '../utils/names.js'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const isRoot = (folder) => !folder || folder === '.'
const isUnder = (path, folder) => path === folder || path.startsWith(`${folder}/`)

// deps: files (files API client), store (tabs store), tree() -> DirectoryTree,
// saveAll() -> { ok, failed }, showDialog, showError, saveAllFailureMessage,
// refreshVersions() (the watch list after a rename or move), wait(ms) (tests
// pass a quick one).
export function createFileCommands(deps) {
  const { files, store } = deps
  const wait = deps.wait ?? sleep
  const tree = () => deps.tree() ?? null

  // The one name dialog: creating a file or folder, or renaming.
  const dialog = reactive({
    mode: null, // 'new-file' | 'new-folder' | 'rename'
    folder: '', // where the new entry goes, or the renamed entry's folder
    path: '', // the renamed entry
    original: '',
    isDir: false,
    name: '',
    busy: false,
    error: '', // what the server said of the last refused name, until the name changes
  })

  function openDialog(fields) {
    Object.assign(dialog, { folder: '', path: '', original: '', isDir: false, name: '', busy: false, error: '' }, fields)
  }

  // A refusal stays in the dialog, whose name can be mended and sent again.
  function refused(what, result) {
    console.error(what, result.error)
    dialog.error = result.reason || result.error || ''
  }

  function closeDialog() {
    dialog.mode = null
    dialog.busy = false
  }

  // The entry called `name` in a folder, or null (also when the folder cannot
  // be listed: the server refuses to overwrite anyway).
  async function entryNamed(folder, name) {
    const listing = await files.readDirectory(isRoot(folder) ? '.' : folder)
    if (!listing.success) return null
    return (listing.files ?? []).find((f) => f.name === name) ?? null
  }

  const warnExists = (name, entry) =>
    deps.showDialog({
      title: 'Внимание!',
      text: (entry.isDir ? 'Папка' : 'Файл') + ' с именем ' + name + ' уже существует.',
      buttons: [{ label: 'ОК', value: true, primary: true }],
      dismissValue: true,
    })

  // ---- new file, new folder ---------------------------------------------------

  function newFile(node) {
    openDialog({ mode: 'new-file', folder: node.path })
  }

  function newFolder(node) {
    openDialog({ mode: 'new-folder', folder: node.isDir ? node.path : parentOf(node.path) })
  }

  async function create(kind, name) {
    const folder = dialog.folder
    const existing = await entryNamed(folder, name)
    if (existing) {
      await warnExists(name, existing)
      return
    }
    const path = joinPath(folder, name)
    const result = kind === 'file' ? await files.createFile(path) : await files.createFolder(path)
    if (!result.success) {
      refused(kind === 'file' ? 'Failed to create file:' : 'Failed to create folder:', result)
      return
    }
    closeDialog()
    await tree()?.refreshDirectory(folder)
    await wait(100)
    await tree()?.expandToFile(path)
    if (kind === 'folder') store.selectedPath.value = path
  }

  // ---- rename -----------------------------------------------------------------

  function rename(node) {
    openDialog({
      mode: 'rename',
      path: node.path,
      folder: parentOf(node.path),
      original: node.name ?? lastSegment(node.path),
      name: node.name ?? lastSegment(node.path),
      isDir: !!node.isDir,
    })
  }

  async function renameTo(name) {
    const { path, folder, original } = dialog
    if (name === original) {
      closeDialog()
      return
    }
    const existing = await entryNamed(folder, name)
    if (existing) {
      closeDialog()
      await warnExists(name, existing)
      return
    }
    const result = await files.renameFile(path, name)
    if (!result.success) {
      refused('Failed to rename:', result)
      return
    }
    closeDialog()
    const newPath = joinPath(folder, name)
    // The tabs of the renamed file, or of every file in a renamed folder,
    // go on at the new place: left at the old one, their saves would fail
    // and their unsaved text would have nowhere to go.
    store.followMove(path, newPath)
    // The store carries a watched book over to its new name; the panels
    // learn of it from the watch list.
    deps.refreshVersions?.()
    await tree()?.refreshDirectory(folder)
    await tree()?.expandToFile(newPath)
  }

  // ---- the dialog's confirm -----------------------------------------------------

  async function confirm() {
    const name = dialog.name.trim()
    if (!name || dialog.busy || !dialog.mode) return
    const refusal = typedNameRefusal(name)
    if (refusal) {
      dialog.error = refusal
      return
    }
    dialog.busy = true
    dialog.error = ''
    try {
      if (dialog.mode === 'new-file') await create('file', name)
      else if (dialog.mode === 'new-folder') await create('folder', name)
      else if (dialog.mode === 'rename') await renameTo(name)
    } catch (err) {
      console.error('File command failed:', err)
    } finally {
      dialog.busy = false
    }
  }

  // ---- delete -----------------------------------------------------------------

  async function remove(node) {
    const kind = node.isDir ? 'папку' : 'файл'
    const name = node.name ?? lastSegment(node.path)
    const warning = node.isDir ? '' : deps.deleteWarningLine?.(node.path) ?? ''
    const answer = await deps.showDialog({
      title: 'Подтверждение удаления',
      text: 'Вы уверены, что хотите удалить ' + kind + ' ' + name + '?',
      lines: warning ? [warning] : [],
      buttons: [
        { label: 'Отмена', value: false },
        { label: 'Удалить', value: true, primary: true },
      ],
      dismissValue: false,
    })
    if (!answer) return false
    // Every open document goes to disk first, so that nothing typed into a
    // tab is lost with the file or recreates it afterwards.
    const saved = await deps.saveAll()
    if (!saved.ok) {
      await deps.showError(deps.saveAllFailureMessage(saved.failed.map((t) => t.path)))
      return false
    }
    const result = await files.deleteFile(node.path)
    if (!result.success) {
      console.error('Failed to delete:', result.error)
      return false
    }
    const folder = parentOf(node.path)
    const t = tree()
    if (t) {
      if (isRoot(folder)) await t.moveNode(node.path)
      else {
        const parent = t.getTreeNodeRef(folder)
        if (parent) parent.removeChild(node.path)
        else await t.refreshDirectory(folder)
      }
    }
    const gone = store.tabs.value.filter(
      (tab) => tab.type !== 'search' && (node.isDir ? isUnder(tab.path, node.path) : tab.path === node.path),
    )
    for (const tab of gone) await store.closeTab(tab.id)
    if (store.selectedPath.value === node.path) store.selectedPath.value = ''
    return true
  }

  // ---- moves made in the tree ---------------------------------------------------

  // A move carries the open tabs of what moved along, as a rename does.
  async function fileMoved({ operation, sourcePath, targetPath }) {
    if (operation === 'move') {
      if (targetPath && targetPath !== sourcePath) store.followMove(sourcePath, targetPath)
      else if (store.selectedPath.value === sourcePath) store.selectedPath.value = ''
      deps.refreshVersions?.()
      await tree()?.moveNode(sourcePath)
    } else {
      await tree()?.reload()
    }
  }

  return { dialog, newFile, newFolder, rename, confirm, closeDialog, remove, fileMoved }
}
