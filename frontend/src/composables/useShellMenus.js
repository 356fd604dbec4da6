// The context menus of the file tree, the tabs and the bookmarks panel, and
// what their entries do: file commands, folder download, building a text,
// web-page capture, format conversions, opening in another encoding,
// removing bookmarks. Entries of other features go to features.onTreeAction.
import { reactive } from 'vue'
import { bookmarkMenu, fileTreeMenu, removeBookBookmarksQuestion, tabMenu } from '../components/shell/shellMenus.js'
import { createFileCommands } from './useFileCommands.js'
import { useLinkCapture } from './useLinkCapture.js'
import { countBookmarksUnder, useBookmarksTree } from './useBookmarksTree.js'
import { saveAllFailureMessage } from './useSaving.js'
import { showDialog, showError } from './useDialogs.js'
import { useBookmarkStore } from '../stores/bookmarks.js'
import { parentOf } from '../utils/buildOrder.js'
import { convertHtmlToMarkdown, convertMarkdownToEditor } from '../editor/markdown/convert.js'

// shell: { store, saver, files, tree() (the file tree's component),
// features, deleteWarningLine(path) }
export function createShellMenus(shell) {
  const { store, saver, files, features } = shell
  const tree = () => shell.tree()
  const bookmarks = useBookmarkStore()
  const bookmarksPanel = useBookmarksTree()

  const contextMenu = reactive({ visible: false, x: 0, y: 0, items: [], target: null })
  const bookmarksMenu = reactive({ visible: false, x: 0, y: 0, items: [], target: null })

  function showMenu(menu, event, items, target) {
    if (!items.length) return
    Object.assign(menu, { visible: true, x: event.clientX, y: event.clientY, items, target })
  }

  const hideMenu = (menu) => Object.assign(menu, { visible: false, items: [], target: null })

  function onTreeContextMenu(event, node) {
    showMenu(contextMenu, event, fileTreeMenu(node, features), { kind: 'tree', node })
  }

  function onTabContextMenu(event, tab) {
    showMenu(contextMenu, event, tabMenu(tab), { kind: 'tab', tab })
  }

  function onBookmarkContextMenu(event, node) {
    showMenu(bookmarksMenu, event, bookmarkMenu(node), node)
  }

  async function onContextMenuAction(action) {
    const target = contextMenu.target
    hideMenu(contextMenu)
    if (!target) return
    if (target.kind === 'tab') return runTabAction(action, target.tab)
    return runTreeAction(action, target.node)
  }

  function runTabAction(action, tab) {
    if (action === 'pin') store.pinTab(tab.id)
    else if (action === 'unpin') store.unpinTab(tab.id)
    else if (action === 'close') store.closeTab(tab.id)
    else if (action === 'close-others') store.closeOtherTabs(tab.id)
    else if (action === 'close-all') store.closeAllTabs()
  }

  // Web-page capture into a folder: the folder is reloaded in the files
  // panel once the document is written.
  const linkCapture = useLinkCapture({ refreshFolder: (path) => tree()?.refreshDirectory(path) })

  const fileCommands = createFileCommands({
    files,
    store,
    tree,
    saveAll: () => saver.saveAllTabs(),
    showDialog,
    showError,
    saveAllFailureMessage,
    deleteWarningLine: (path) => shell.deleteWarningLine(path),
    refreshVersions: () => shell.refreshVersions?.(),
  })

  const downloadDialog = reactive({ visible: false, folderPath: '', folderName: '' })
  const buildDialog = reactive({ visible: false, folderPath: '', folderName: '' })

  async function runTreeAction(action, node) {
    switch (action) {
      case 'new-file':
        return fileCommands.newFile(node)
      case 'new-folder':
        return fileCommands.newFolder(node)
      case 'rename':
        return fileCommands.rename(node)
      case 'delete':
        return fileCommands.remove(node)
      case 'refresh':
        return tree()?.refreshDirectory(node.path)
      case 'download':
        if (node.isDir) {
          Object.assign(downloadDialog, { visible: true, folderPath: node.path, folderName: node.name })
          return
        }
        try {
          files.downloadFile(node.path)
        } catch {
          // logged by the client
        }
        return
      case 'new-link':
        return linkCapture.open(node.path)
      case 'build-text':
        buildDialog.folderPath = node.path
        buildDialog.folderName = node.name
        buildDialog.visible = true
        return
      case 'open-as-file':
        return openAsFile(node.path)
      case 'convert-markdown':
        return convertMarkdownToEditor(node.path, conversionIO)
      case 'convert-html':
        return convertHtmlToMarkdown(node.path, conversionIO)
      default:
        return features.onTreeAction?.(action, node)
    }
  }

  // The tree's format conversions read and write through the files client; a
  // path that cannot be read counts as free.
  const conversionIO = {
    async read(path) {
      const result = await files.readFile(path)
      if (!result.success) throw new Error(result.error)
      return result.content
    },
    async write(path, text) {
      const result = await files.writeFile(path, text)
      if (!result.success) throw new Error(result.error)
    },
    exists: async (path) => (await files.readFile(path)).success,
    refresh: (dir) => tree()?.refreshDirectory(dir || '.'),
  }

  // "Открыть как…": the file comes up as a permanent tab first; an unknown
  // encoding has then already been asked about.
  async function openAsFile(path) {
    const tab = await store.openFile(path, { persistent: true })
    if (!tab || tab.type !== 'editor' || tab.encoding === 'unknown') return
    await saver.openInAnotherEncoding(tab)
  }

  async function onBookmarksMenuAction(action) {
    const node = bookmarksMenu.target
    hideMenu(bookmarksMenu)
    if (!node) return
    if (action === 'remove-bookmark') {
      await bookmarks.removeById(node.bookmark.id, node.bookRoot)
      return
    }
    if (action !== 'remove-all-bookmarks') return
    if (node.kind === 'book') {
      const count = countBookmarksUnder(node)
      if (!count) return
      const answer = await showDialog({
        title: 'Удалить закладки',
        text: removeBookBookmarksQuestion(node.label, count),
        buttons: [
          { label: 'Отмена', value: false },
          { label: 'Удалить', value: true, primary: true },
        ],
        dismissValue: false,
      })
      if (!answer) return
    }
    await bookmarksPanel.removeAllUnder(node)
  }

  // A text built from a folder's files is shown in its folder, and opened.
  async function onBuildComplete(path) {
    buildDialog.visible = false
    const folder = parentOf(path)
    if (folder === '.') await tree()?.reload()
    else await tree()?.refreshDirectory(folder)
    await store.openFile(path, { persistent: false })
  }

  return {
    contextMenu,
    bookmarksMenu,
    hideMenu,
    onTreeContextMenu,
    onTabContextMenu,
    onBookmarkContextMenu,
    onContextMenuAction,
    onBookmarksMenuAction,
    fileCommands,
    linkCapture,
    downloadDialog,
    buildDialog,
    onBuildComplete,
  }
}
