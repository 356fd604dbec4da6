// What the shell's context menus offer for what was clicked: a file-tree
// entry, a tab, or a node of the bookmarks panel. Items are
// { label, action, icon?, checked?, children? } as ContextMenu draws them.
import { isBinaryPath, isMarkdownPath } from '../../utils/encoding.js'

// Entries of features that are not part of this build yet stay out of the
// menus rather than showing and doing nothing. The shell switches them on
// when the feature is there.
export const defaultFeatures = () => ({
  capture: false, // "Новая ссылка"
  conversions: false, // "В формат редактора" / "В формат Markdown"
  trackingMenu: null, // (node) -> versions submenu item or null
})

const lastName = (path) => {
  const parts = String(path ?? '').split('/').filter(Boolean)
  return parts.length ? parts[parts.length - 1] : ''
}

// Files the tree offers to turn into markdown: HTML documents and files
// whose name has no dot.
export function offersMarkdownFormat(path) {
  const name = lastName(path)
  return /\.html?$/i.test(name) || !name.includes('.')
}

export function fileTreeMenu(node, features = defaultFeatures()) {
  const versions = features.trackingMenu ? features.trackingMenu(node) : null
  if (node.isDir) {
    const items = [
      { label: 'Новый файл', action: 'new-file', icon: 'file-plus' },
      { label: 'Новая папка', action: 'new-folder', icon: 'folder-plus' },
    ]
    if (features.capture) items.push({ label: 'Новая ссылка', action: 'new-link', icon: 'link' })
    items.push(
      { label: 'Скачать', action: 'download', icon: 'download' },
      { label: 'Собрать текст', action: 'build-text', icon: 'build-text' },
      { label: 'Обновить', action: 'refresh', icon: 'refresh' },
      { label: 'Переименовать', action: 'rename', icon: 'pencil-simple' },
      { label: 'Удалить', action: 'delete', icon: 'trash' },
    )
    if (versions) items.push(versions)
    return items
  }
  const items = []
  if (!isBinaryPath(node.path)) items.push({ label: 'Открыть как…', action: 'open-as-file' })
  items.push(
    { label: 'Новая папка', action: 'new-folder', icon: 'folder-plus' },
    { label: 'Скачать', action: 'download', icon: 'download' },
    { label: 'Переименовать', action: 'rename', icon: 'pencil-simple' },
    { label: 'Удалить', action: 'delete', icon: 'trash' },
  )
  if (versions) items.push(versions)
  if (features.conversions) {
    if (isMarkdownPath(node.path)) items.push({ label: 'В формат редактора', action: 'convert-markdown' })
    if (offersMarkdownFormat(node.path)) items.push({ label: 'В формат Markdown', action: 'convert-html' })
  }
  return items
}

export function tabMenu(tab) {
  const items = []
  if (tab.isPinned) items.push({ label: 'Открепить', action: 'unpin', icon: 'pin' })
  else if (!tab.isTemporary) items.push({ label: 'Закрепить', action: 'pin', icon: 'pin' })
  items.push(
    { label: 'Закрыть', action: 'close', icon: 'x' },
    { label: 'Закрыть остальные', action: 'close-others' },
    { label: 'Закрыть все', action: 'close-all' },
  )
  return items
}

const REMOVE_ALL = {
  file: 'Удалить все закладки в файле',
  folder: 'Удалить все закладки в папке',
  book: 'Удалить все закладки в книге',
}

export function bookmarkMenu(node) {
  if (node.kind === 'bookmark') return [{ label: 'Удалить', action: 'remove-bookmark', icon: 'trash' }]
  const label = REMOVE_ALL[node.kind]
  return label ? [{ label, action: 'remove-all-bookmarks', icon: 'trash' }] : []
}

// The question before removing every bookmark of a book.
export const removeBookBookmarksQuestion = (label, count) =>
  'Удалить все закладки в книге ' + label + ' (' + count + ')? '
