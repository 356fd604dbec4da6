import { apiRefreshUploadStatus, failureText } from '../../api/versions.js'

// History rows of a path or of a file timeline in one shape, and the texts
// the history dialog builds from them.

export const PER_PAGE = 50

export function normaliseRows(list, { fileMode, path, page }) {
  return (list ?? []).map((v, i) => ({
    hash: v.hash,
    title: v.title,
    kind: v.kind,
    time: v.time,
    restorable: v.restorable,
    upload: v.upload,
    pinned: !!v.pinned,
    words: v.words ?? 0,
    source: fileMode ? v.source ?? '' : '',
    path: fileMode ? path : v.path ?? path,
    present: fileMode ? v.present !== false : true,
    changed: fileMode ? !!v.changed : false,
    isHead: page === 1 && i === 0,
  }))
}

export const sameRow = (a, b) => a.hash === b.hash && a.source === b.source

// Ticking keeps at most two rows: the last two ticked.
export function tick(selection, row) {
  if (selection.some((r) => sameRow(r, row))) return selection.filter((r) => !sameRow(r, row))
  const next = [...selection, row]
  return next.length > 2 ? next.slice(-2) : next
}

export function serversNote(upload) {
  if (!upload?.total) return { text: '', risky: false }
  if (upload.uploaded?.length) return { text: `Копия этой версии есть на серверах: ${upload.uploaded.join(', ')}.`, risky: false }
  if (upload.unknown?.length) {
    return {
      text: `У части серверов ответа нет: ${upload.unknown.join(', ')}. Нажмите «Обновить статусы», чтобы узнать точно.`,
      risky: false,
    }
  }
  return {
    text: 'Ни на одном сервере этой версии нет — после удаления единственной копией останется резервная на этом компьютере, а её стирает действие «Освободить место».',
    risky: true,
  }
}

export function askedNote(reply) {
  const failed = (reply ?? []).filter((r) => !r.ok).map((r) => r.remote)
  const newer = [...new Set((reply ?? []).flatMap((r) => r.newer ?? []))].sort()
  const parts = []
  if (failed.length) parts.push(`Не удалось спросить: ${failed.join(', ')}`)
  if (newer.length) parts.push(`На серверах есть версии новее: ${newer.join(', ')} — заберите их через «Получить с сервера».`)
  return parts.join(' ')
}

// "Обновить статусы": asks the servers about the paths, then lets the caller
// reload its list; gives the note to show.
export async function askServers(paths, reload) {
  try {
    const note = askedNote(await apiRefreshUploadStatus(paths))
    await reload()
    return note
  } catch (err) {
    return failureText(err, 'Не удалось спросить серверы.')
  }
}

// What a finished restore says: what came back, and where the files it
// replaced went (a version of their own, when there was anything to keep).
export function restoredNotice(title, file, reply) {
  const what = file ? `Файл ${file} возвращён из версии «${title}».` : `Версия «${title}» возвращена.`
  return reply?.preRestore ? `${what} Прежние файлы сохранены как отдельная версия.` : what
}
