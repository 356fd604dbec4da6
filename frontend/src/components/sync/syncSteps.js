// What follows a transfer: the notices, the folder-copy question, and the one
// next step offered for the transferred paths.

export const MIRROR_STALE_TOAST =
  'Версии на сервере в порядке, но копии файлов в папке обновились не полностью. Они догонят при следующей отправке.'

const DIVERGED = new Set(['diverged', 'unrelated', 'rewritten_same_content'])

// The state of a path on the server just used; another server's record only
// when this one has none.
export function stateOn(syncStates, syncStateOf, remote, path) {
  return (syncStates.find((r) => r.path === path && r.remote === remote) ?? syncStateOf(path))?.state
}

// The first path that needs something ends the walk: a divergence to settle,
// a book only on the server to bring in, or a book the server has newer
// versions of, which is received (saving refuses a book that is behind).
export function nextStep(paths, stateOf) {
  for (const path of paths) {
    const state = stateOf(path)
    if (DIVERGED.has(state)) return { kind: 'divergence', path }
    if (state === 'remote_only') return { kind: 'bring', path }
    if (state === 'behind') return { kind: 'receive', path }
  }
  return null
}

// The notice of a push that went through: which books reached which server.
export const pushedText = (remote, paths) => `Отправлено на сервер «${remote}»: ${paths.join(', ')}.`

// The notice of a book brought in from a server; when a folder of that name
// was already there, the server's files went beside it under another name.
export function broughtText(remote, asked, written) {
  const done = `Книга «${asked}» получена с сервера «${remote}».`
  return written && written !== asked ? `${done} Папка с таким именем уже была, поэтому файлы записаны рядом: «${written}».` : done
}

export function afterTransfer(summary) {
  const paths = summary?.paths ?? []
  return {
    done: summary?.mode === 'push' && paths.length ? pushedText(summary.remote, paths) : '',
    toast: summary?.mirrorStale ? MIRROR_STALE_TOAST : '',
    wipe: summary?.wipeAsk?.pending ? { remote: summary.remote, paths: summary.wipeAsk.paths ?? [] } : null,
    closeDialog: paths.length > 0,
    offer: summary?.mode === 'fetch' ? paths : [],
  }
}

export const KEPT_BOTH_TOAST =
  'Обе стороны сохранены. Книга остаётся в расхождении с сервером, пока вы не выберете, какую версию оставить.'

// The notice that ends a choice in the divergence dialog: what happened to
// the book, and where files of this computer or of the server went.
export function resolvedNotice(choice, d, result) {
  if (choice === 'keep-both') {
    const sibling = result?.sibling
    return sibling ? `Файлы с сервера «${d.remote}» записаны рядом: «${sibling}». ${KEPT_BOTH_TOAST}` : KEPT_BOTH_TOAST
  }
  if (choice === 'take-server') {
    const head =
      `Взята версия с сервера «${d.remote}»: ${d.path}. Прежняя история этого компьютера сохранена как резервная копия.`
    const moves = result?.setAside ?? []
    if (!moves.length) return head
    return [head + ' Файлы этого компьютера сохранены под новыми именами:', ...moves.map((m) => `${m.from} → ${m.to}`)].join('\n')
  }
  return (
    `Оставлена ваша версия: ${d.path}. Она отправлена на сервер «${d.remote}» и стала там текущей; ` +
    'прежние версии обеих сторон сохранены как резервные копии.'
  )
}

export const isRewritten = (d) => !!(d?.rewrittenSameContent || d?.pendingMirror)

export function conflictChoices(d) {
  return isRewritten(d)
    ? { choices: ['take-server', 'keep-mine'], preselected: 'take-server' }
    : { choices: ['keep-both', 'take-server', 'keep-mine'], preselected: 'keep-both' }
}

export function choiceText(choice, d) {
  if (choice === 'keep-both')
    return {
      heading: 'Сохранить обе стороны',
      text: `Файлы с сервера будут записаны рядом, в папку ${d?.siblingName ? `«${d.siblingName}»` : 'с пометкой «с сервера»'}. Ничего не пропадёт; потом можно свести тексты вручную.`,
    }
  if (choice === 'take-server')
    return {
      heading: 'Взять серверную версию',
      text:
        'Файлы этого компьютера будут переименованы с пометкой «локальная», а на их месте появятся файлы с сервера. Локальная история сохранится как резервная копия.' +
        (d?.pendingMirror ? ' Удалённые здесь старые версии вернутся с сервера: вы откажетесь от своего удаления, и сервер пришлёт их обратно.' : ''),
    }
  return {
    heading: 'Оставить мою версию',
    text:
      'Серверная версия будет заменена моей. Перед этим обе версии сохраняются как резервные копии, чтобы их можно было вернуть.' +
      (d?.pendingMirror ? ' Старые версии останутся удалёнными и здесь, и на сервере.' : ''),
  }
}

// A library path as shown inside the dialog of `base`: relative to it when
// it lies below it, else whole.
export const insidePath = (base, p) => (p.startsWith(`${base}/`) ? p.slice(base.length + 1) : p)

// The notice after a server's copy was taken: where this computer's files went.
export function receivedNotice(setAside) {
  const moves = setAside ?? []
  if (!moves.length) return 'Новая версия получена с сервера.'
  return [
    'Новая версия получена с сервера. Файлы этого компьютера сохранены под новыми именами:',
    ...moves.map((m) => `${m.from} → ${m.to}`),
  ].join('\n')
}
// Long enough to read the names, and it can be closed.
export const RECEIVED_NOTICE_MS = 30000

// The path whose open documents change after a resolution.
export const resolvedPath = (result, d) => result?.sibling || result?.pushed?.[0] || d.path

// Transfer rows: grouped by book (the first path component), groups in
// Russian order, rows inside a group as given.
export function transferRows(mode, catalogue, watched) {
  const local = new Set((watched ?? []).map((e) => e.path))
  const rows =
    mode === 'fetch'
      ? (catalogue?.paths ?? []).map((e) => ({
          path: e.path,
          kind: e.kind,
          versions: e.versions?.length ?? 0,
          truncated: !!e.truncated,
          local: local.has(e.path),
        }))
      : (watched ?? []).map((e) => ({ path: e.path, kind: e.kind, local: true }))
  const groups = new Map()
  for (const row of rows) {
    const book = row.path.split('/')[0]
    if (!groups.has(book)) groups.set(book, [])
    groups.get(book).push({ ...row, label: row.path, book })
  }
  const collator = new Intl.Collator('ru')
  return [...groups.entries()].sort(([a], [b]) => collator.compare(a, b)).map(([book, list]) => ({ book, rows: list }))
}

// The server-history hint for the number of ticked versions.
export function previewHint(n) {
  if (n === 0)
    return 'Отметьте одну версию, чтобы сравнить её с текущими файлами или последней локальной версией, либо две — чтобы сравнить их между собой.'
  if (n === 1) return 'Одна версия отмечена: выберите, с чем сравнить.'
  if (n === 2) return 'Отмечено две версии: сравнение покажет разницу от более старой к более новой.'
  return 'Отметьте одну или две версии.'
}

// Two versions are compared from the older to the newer; equal times fall
// back to the order of the hashes.
export function olderFirst(a, b) {
  const ta = Date.parse(a.time)
  const tb = Date.parse(b.time)
  if (ta !== tb && !Number.isNaN(ta) && !Number.isNaN(tb)) return ta < tb ? [a, b] : [b, a]
  return a.hash <= b.hash ? [a, b] : [b, a]
}
