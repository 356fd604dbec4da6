// The glue of synchronisation between the shell and its dialogs: the server
// list with its refresh key, the attach dialog, the autosave settings, the
// transfer dialog and what follows a transfer (folder-copy question,
// divergence, bringing a book in, receiving a newer server copy).
import { reactive, ref } from 'vue'
import { useVersions } from '../stores/versions.js'
import { rewriteGuard, shellSaveHost } from './useSaveAll.js'
import { showToast } from './useToast.js'
import {
  apiDivergencePreview,
  apiFetch,
  apiMaterialise,
  apiTakePreview,
  failureText,
} from '../api/versions.js'
import {
  afterTransfer,
  broughtText,
  nextStep,
  RECEIVED_NOTICE_MS,
  receivedNotice,
  resolvedNotice,
  stateOn,
} from '../components/sync/syncSteps.js'

// shell: { store (tabs), saver, message(text) }; reloadTabsUnder(path) and
// refreshView() come from the versions glue.
export function createSyncHost(shell, { reloadTabsUnder, refreshView } = {}, versions = useVersions()) {
  const dialogs = reactive({
    remotes: false,
    attach: null, // { editing }
    autosave: null, // { books }
    transfer: null, // { mode }
    wipe: null, // { remote, paths }
    conflict: null, // { divergence }
    bring: null, // { remote, path, busy }
    receive: null, // { remote, path, preview }
  })
  const refreshKey = ref(0)

  const beforeRewrite = rewriteGuard(shellSaveHost(shell))

  // The tabs under each of the paths are read again from disk.
  async function reloadUnder(paths) {
    for (const p of paths) await reloadTabsUnder?.(p)
  }

  const openRemotes = () => (dialogs.remotes = true)
  const openAttach = (editing = null) => (dialogs.attach = { editing })
  const openAutosave = () => (dialogs.autosave = { books: versions.watched.value.map((e) => e.path) })
  // settled: counts the divergences resolved while it is open.
  const openTransfer = (mode) => (dialogs.transfer = { mode, settled: 0 })

  // Attaching may have written books (what was missing, or the folder's
  // copies in place of this computer's): the tree shows them.
  function onAttached() {
    dialogs.attach = null
    refreshKey.value++
    versions.refresh()
    shell.reloadTree?.()
  }

  async function refreshAll() {
    await versions.refresh()
    refreshView?.()
  }

  async function offerNext(remote, paths) {
    const step = nextStep(paths, (p) => stateOn(versions.syncStates.value, versions.syncStateOf, remote, p))
    if (!step) return
    if (step.kind === 'bring') {
      dialogs.bring = { remote, path: step.path, busy: false }
      return
    }
    let divergence
    try {
      divergence = await apiDivergencePreview(remote, step.path)
    } catch (err) {
      shell.message(failureText(err, 'Не удалось проверить расхождение с сервером.'))
      return
    }
    if (step.kind === 'divergence') dialogs.conflict = { divergence }
    else await askReceive(remote, step.path)
  }

  // A book the server has newer versions of: the open documents are saved
  // first, so that what the writer is shown is what is on disk; then the
  // dialog says what taking the server's copy replaces and sets aside.
  async function askReceive(remote, path) {
    const unsaved = await beforeRewrite()
    if (unsaved) return shell.message(unsaved)
    try {
      dialogs.receive = { remote, path, preview: await apiTakePreview(remote, path) }
    } catch (err) {
      shell.message(failureText(err, 'Не удалось узнать, что изменится при получении с сервера.'))
    }
  }

  // The copy was taken: say where this computer's files went.
  async function onReceived(result) {
    const r = dialogs.receive
    dialogs.receive = null
    if (!r) return
    showToast(receivedNotice(result?.setAside), 'success', RECEIVED_NOTICE_MS)
    await recordState(r.remote, r.path)
    await versions.refresh()
    await reloadTabsUnder?.(r.path)
  }

  // Settling a book records no sync state of its own: fetching it once more
  // does, so its badge stops telling of the state it was in before. A
  // failure leaves the old record, which the next fetch mends.
  async function recordState(remote, path) {
    try {
      await apiFetch(remote, [path])
    } catch {
      // the badge stays as it was
    }
  }

  async function onTransferDone(summary) {
    const next = afterTransfer(summary)
    if (next.done) showToast(next.done, 'success')
    if (next.toast) showToast(next.toast, 'warning')
    if (next.wipe) dialogs.wipe = next.wipe
    if (next.closeDialog) dialogs.transfer = null
    await refreshAll()
    if (next.offer.length) await offerNext(summary.remote, next.offer)
  }

  async function onConflict({ remote, paths }) {
    await refreshAll()
    await offerNext(remote, paths)
  }

  // result: the server's answer to the choice (its sibling, the files it
  // set aside).
  async function onResolved(paths, choice, result) {
    const settled = dialogs.conflict?.divergence
    dialogs.conflict = null
    // The transfer that ran into the divergence is still open under it; its
    // refusal is settled now.
    if (dialogs.transfer) dialogs.transfer.settled = (dialogs.transfer.settled ?? 0) + 1
    if (settled) {
      const moved = choice === 'take-server' && result?.setAside?.length
      showToast(resolvedNotice(choice, settled, result), choice === 'keep-both' ? 'warning' : 'success', moved ? RECEIVED_NOTICE_MS : undefined)
    }
    // Keeping both leaves the book diverged, and its record says so.
    if (choice !== 'keep-both' && settled) await recordState(settled.remote, settled.path)
    await versions.refresh()
    await reloadUnder(paths)
  }

  async function confirmBring() {
    const b = dialogs.bring
    if (!b || b.busy) return
    b.busy = true
    try {
      const unsaved = await beforeRewrite()
      if (unsaved) throw new Error(unsaved)
      const result = await apiMaterialise(b.remote, b.path)
      dialogs.bring = null
      if (!result?.path || result.path === b.path) await recordState(b.remote, b.path)
      await refreshAll()
      await reloadTabsUnder?.(result?.path || b.path)
      showToast(broughtText(b.remote, b.path, result?.path), 'success')
    } catch (err) {
      b.busy = false
      shell.message(err?.message || 'Не удалось получить файлы с сервера.')
    }
  }

  function closeAll() {
    for (const key of Object.keys(dialogs)) dialogs[key] = key === 'remotes' ? false : null
  }

  return {
    dialogs,
    refreshKey,
    versions,
    beforeRewrite,
    reloadUnder,
    openRemotes,
    openAttach,
    openAutosave,
    openTransfer,
    onAttached,
    onTransferDone,
    onConflict,
    onResolved,
    confirmBring,
    onReceived,
    closeAll,
  }
}
