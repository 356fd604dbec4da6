// Which paths of the library are under versions, as the files panel shows
// them: books (watch-list entries), paths kept out of versions (exclusions and
// marks), and the "Версии" submenu that the panel offers for a path.
export const emptyTrackingState = () => ({ roots: [], excluded: [], marked: [], imagesOff: [] })

export const within = (path, base) => path === base || path.startsWith(`${base}/`)

export function buildTrackingState(entries, markPaths) {
  const state = emptyTrackingState()
  for (const e of entries ?? []) {
    state.roots.push(e.path)
    for (const x of e.rules?.exclude ?? []) state.excluded.push(e.path ? `${e.path}/${x}` : x)
    if (e.rules?.mediaImages) state.imagesOff.push(e.path)
  }
  state.marked = [...(markPaths ?? [])]
  return state
}

export const isTracked = (path, state) =>
  !(state?.excluded ?? []).some((p) => within(path, p)) && !(state?.marked ?? []).some((p) => within(path, p))

export function trackingMark(path, state) {
  if (!state) return null
  if (!isTracked(path, state)) return 'off'
  if ((state.roots ?? []).includes(path)) return 'root'
  return null
}

const longestFirst = (list) => [...list].sort((a, b) => b.length - a.length)

export function followActions(path, state) {
  if (isTracked(path, state)) {
    const inBook = state.roots.some((r) => within(path, r))
    return [{ kind: inBook ? 'exclude' : 'mark', path }]
  }
  return [
    ...longestFirst(state.excluded.filter((p) => within(path, p))).map((p) => ({ kind: 'include', path: p })),
    ...longestFirst(state.marked.filter((p) => within(path, p))).map((p) => ({ kind: 'unmark', path: p })),
  ]
}

export function followChange(action) {
  switch (action.kind) {
    case 'exclude':
      return { kind: 'rule', path: action.path, on: true }
    case 'include':
      return { kind: 'rule', path: action.path, on: false }
    case 'mark':
      return { kind: 'mark', path: action.path, on: true }
    default:
      return { kind: 'mark', path: action.path, on: false }
  }
}

export function versionsMenuItems(node, state) {
  const path = node.path
  if (!path || path === '.') return null
  const submenu = (children) => ({ label: 'Версии', action: 'version-submenu', children })
  if (state.roots.includes(path)) {
    return submenu([
      { label: 'Сохранить текущую версию…', action: 'version-save' },
      { label: 'История версий…', action: 'version-history' },
      { label: 'Удалить старые версии…', action: 'version-prune' },
      { label: 'Освободить место…', action: 'version-reclaim' },
      { label: 'Не следить', action: 'version-unwatch' },
    ])
  }
  if (node.isDir && !path.includes('/')) return submenu([{ label: 'Отслеживать изменения', action: 'version-track' }])
  if (state.roots.some((r) => within(path, r))) {
    return submenu([
      { label: 'История версий…', action: 'version-history' },
      { label: 'Следить за изменениями', action: 'version-follow', checked: isTracked(path, state) },
    ])
  }
  return null
}

// The warning of the delete confirmation of a file: its images live in the
// companion folder ".<name>" beside it, which goes with the file.
export function imagesFolderNotice(path, state) {
  if (!path || path.endsWith('/')) return ''
  const cut = path.lastIndexOf('/')
  const folder = (cut >= 0 ? path.slice(0, cut + 1) : '') + '.' + path.slice(cut + 1)
  const book = longestFirst(state.roots.filter((r) => within(path, r)))[0]
  const head = `Вместе с файлом перестанут открываться изображения из папки ${folder}. `
  if (book !== undefined) {
    if (state.imagesOff.includes(book)) {
      return head + `Изображения не включаются в версии книги «${book}», поэтому вернуть их из истории не получится.`
    }
    if (isTracked(folder, state)) return head + `Эта папка входит в версии книги «${book}»: их можно вернуть.`
    return head + 'Эта папка не под версиями.'
  }
  return path.includes('/') ? '' : head + 'Эта папка не под версиями.'
}
