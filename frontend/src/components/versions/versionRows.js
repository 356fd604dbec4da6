// Rows of the versions view and the look of their sync badges.
import { plural, WORDS } from '../../utils/versionFormat.js'

export function sidebarRows(tree, syncStateOf) {
  return [...(tree ?? [])]
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
    .map((node) => ({
      path: node.path,
      name: node.path.slice(node.path.lastIndexOf('/') + 1),
      depth: (node.path.match(/\//g) || []).length,
      isFolder: node.kind === 'dir',
      watched: !!node.watched,
      change: node.change,
      aggregate: node.aggregate ?? 0,
      sync: node.watched ? syncStateOf(node.path)?.state : undefined,
    }))
}

const CHANGES = {
  added: ['добавлен', 'badge-success', ''],
  modified: ['изменён', 'badge-warning', ''],
  deleted: ['удалён', 'badge-error', ''],
  // A file or folder the program may not read: the book's changes are unknown until it can.
  unreadable: [
    'не читается',
    'badge-error',
    'Нет прав на чтение: изменения этой книги не видны, а версию сохранить нельзя. Разрешите чтение в свойствах файла или папки.',
  ],
}

// The badge of a row's change; one the page does not know shows its own name.
export function CHANGE_BADGES(change) {
  const b = CHANGES[change]
  return b ? { label: b[0], tone: b[1], tooltip: b[2] } : { label: change, tone: '', tooltip: '' }
}

const DIVERGED = 'Изменения есть и здесь, и на сервере. Откройте «Получить», чтобы выбрать, что делать.'
const NOT_SENT = 'Здесь есть версия, которой нет на сервере. Отправьте её.'
const BADGES = {
  diverged: ['расхождение', 'badge-error', DIVERGED],
  unrelated: ['расхождение', 'badge-error', DIVERGED],
  rewritten_same_content: ['расхождение', 'badge-warning', 'На сервере история записана заново, но содержимое совпадает.'],
  behind: ['на сервере новее', 'badge-warning', 'На сервере есть версия новее этой. Получите её, прежде чем сохранять.'],
  remote_only: ['только на сервере', 'badge-info', 'Этого пути здесь нет. «Получить» запишет его файлы на диск.'],
  // Grey is the muted ghost badge: the neutral one is black in the light theme.
  ahead: ['не отправлено', 'badge-ghost', NOT_SENT],
  local_only: ['не отправлено', 'badge-ghost', NOT_SENT],
  up_to_date: ['отправлено', 'badge-ghost', 'Все версии этой книги есть и на сервере.'],
}

// A state without a known badge shows none: an empty badge is only a dot.
export function SYNC_BADGES(state) {
  const b = BADGES[state]
  return b ? { label: b[0], tone: b[1], tooltip: b[2] } : { label: '', tone: 'badge-ghost', tooltip: '' }
}

// The row menu of the versions view.
export function sidebarRowMenu(row) {
  const items = []
  if (row.watched || !row.isFolder) items.push({ label: 'История версий…', action: 'version-history' })
  items.push({ label: 'Вернуть последнюю версию', action: 'version-discard' })
  if (row.watched) {
    items.push(
      { label: 'Удалить старые версии…', action: 'version-prune' },
      { label: 'Освободить место…', action: 'version-reclaim' },
      { label: 'Не следить', action: 'version-unwatch' },
    )
  }
  return items
}

// The tone of the cloud that tells on which servers a version is.
export function uploadTone(upload) {
  const total = upload?.total ?? 0
  if (!total) return 'none'
  const uploaded = upload.uploaded?.length ?? 0
  if (uploaded === total) return 'filled'
  if (uploaded === 0 && !(upload.unknown?.length ?? 0)) return 'none'
  return 'outline'
}

export function uploadTooltip(upload) {
  if (!upload?.total) return ''
  let text = `${upload.uploaded?.length ?? 0} из ${upload.total}`
  if (upload.unknown?.length) text += ` · ${upload.unknown.join(', ')}: нет данных`
  return text
}

export function uploadRows(upload) {
  const rows = [
    ...(upload?.uploaded ?? []).map((name) => ({ name, state: 'uploaded', label: 'залито' })),
    ...(upload?.absent ?? []).map((name) => ({ name, state: 'absent', label: 'не залито' })),
    ...(upload?.unknown ?? []).map((name) => ({ name, state: 'unknown', label: 'нет данных' })),
  ]
  return rows.sort((a, b) => a.name.localeCompare(b.name))
}

// The tooltip of the versions tab and its badge, from the pending count.
export function pendingBadge(pending) {
  if (!pending || !pending.count) return { badge: '', text: '' }
  if (pending.capped) {
    return { badge: '100+', text: 'Только на этом компьютере: не менее 100 версий · нажмите, чтобы увидеть' }
  }
  const n = pending.count
  return { badge: String(n), text: `Только на этом компьютере: ${n} ${plural(n, WORDS.version)} · нажмите, чтобы увидеть` }
}
