// The glue between the shell and the versions panels: which dialog is open for
// which path, the confirmations of the menu actions, the "Готово" box, and
// what happens to open documents when a version operation rewrites files.
import { computed, reactive, ref } from 'vue'
import { useVersions } from '../stores/versions.js'
import { rewriteGuard, runAfterSaveAll, saveAllDirty, saveFailureMessage, shellSaveHost } from './useSaveAll.js'
import {
  buildTrackingState,
  followActions,
  followChange,
  imagesFolderNotice,
  versionsMenuItems,
  within,
} from '../utils/tracking.js'
import { plural, titleOf, WORDS } from '../utils/versionFormat.js'
import { sidebarRowMenu } from '../components/versions/versionRows.js'
import { showToast } from './useToast.js'

export const FOLLOW_TEXT =
  'Этот путь сейчас не отслеживается вместе с папкой, которая его исключила. Если включить его, в версии снова попадёт вся эта папка целиком: частично включить её нельзя. Остальные её файлы тоже начнут сохраняться.'
export const BACKUP_RESTORED_TEXT =
  'Версия из резервной копии восстановлена. Она записана как новая версия поверх текущей истории; удалённые версии остались удалёнными.'

export function prunedText(result) {
  const r = result?.removed?.length ?? 0
  const k = result?.kept?.length ?? 0
  if (!r) return 'Удалять было нечего: правило не выбрало ни одной версии.'
  return (
    `Удалено ${r} ${plural(r, WORDS.version)}. Осталось ${k}: новейшая и служебные версии не удаляются никогда. ` +
    'Удалённые сохранены в резервной копии на этом компьютере — место освободится действием «Освободить место…». ' +
    'На серверы удаление попадёт при следующей отправке: тогда же освободится и там.'
  )
}

// shell: { store (tabs), saver, files, message(text), reloadTree(), openFile(path) }
export function createVersionsHost(shell, versions = useVersions()) {
  const dialogs = reactive({
    save: null, // { path, isDir, watchOnly }
    history: null, // { path, fileMode }
    all: null, // { startLocalOnly }
    prune: null, // { path }
    reclaim: null, // { path }
  })
  const confirm = reactive({ kind: '', path: '', busy: false, changes: [] })
  const done = ref('')
  const rowMenu = reactive({ visible: false, x: 0, y: 0, items: [], row: null })
  const sidebarShown = ref(false)

  const trackingState = computed(() =>
    buildTrackingState(
      versions.watched.value,
      versions.marks.value.map((m) => m.path),
    ),
  )

  const saveHost = shellSaveHost(shell)

  // Later asks within the wait start it again; 0 refreshes at once.
  let refreshTimer = null
  function requestRefresh(ms = 300) {
    if (!sidebarShown.value) return
    clearTimeout(refreshTimer)
    if (ms <= 0) versions.refresh()
    else refreshTimer = setTimeout(() => versions.refresh(), ms)
  }

  // Open documents under a path that changed on disk: their edits were saved
  // (or kept in the safety version) before; now they show what is on disk,
  // and a tab whose file is gone is closed.
  async function reloadTabsUnder(path) {
    const under = shell.store.tabs.value.filter((t) => t.type === 'editor' && (path === '.' || within(t.path, path)))
    for (const tab of under) shell.saver.cancelAutosave(tab.id)
    const gone = []
    for (const tab of under) {
      const read = await shell.files.readFile(tab.path)
      if (!read?.success) gone.push(tab)
    }
    await shell.store.reloadTabsUnder(path)
    for (const tab of gone) await shell.store.closeTab(tab.id)
    await shell.reloadTree?.()
    versions.refresh()
  }

  // Every restore goes through it; the dialog shows its text.
  const beforeRewrite = rewriteGuard(saveHost)

  async function saveVersion(path) {
    const saved = await saveAllDirty(saveHost)
    if (!saved.ok) return shell.message(saveFailureMessage(saved))
    await versions.refresh()
    const node = versions.tree.value.find((n) => n.path === path)
    const kind = versions.watchOf(path)?.kind ?? node?.kind
    const watchOnly = !versions.statusOf(path) && !versions.tree.value.some((n) => within(n.path, path))
    dialogs.save = { path, isDir: kind === 'dir', watchOnly }
  }

  // saved: the new version ({ title }) when one was made.
  function closeSave(refresh, saved) {
    const path = dialogs.save?.path
    dialogs.save = null
    if (saved) showToast(`Версия «${titleOf(saved)}» сохранена: ${path}.`, 'success')
    if (refresh) versions.refresh()
  }

  const openHistory = (path, fileMode = false) => (dialogs.history = { path, fileMode })

  async function openTabHistory(tab) {
    let ok = false
    try {
      ok = tab.type === 'editor' && (await shell.saver.saveTab(tab)) !== false
    } catch {
      ok = false
    }
    if (!ok) return shell.message('Не удалось сохранить файл, поэтому история недоступна.')
    openHistory(tab.path, true)
  }

  function openHistoryFromAll(path) {
    dialogs.all = null
    openHistory(path, false)
  }

  async function openAll(startLocalOnly) {
    versions.refresh()
    dialogs.all = { startLocalOnly }
  }

  async function applyChanges(path) {
    const state = trackingState.value
    for (const change of followActions(path, state).map(followChange)) {
      if (change.kind === 'mark') {
        try {
          await versions.setMark(change.path, change.on)
        } catch {
          shell.message('Не удалось изменить отслеживание.')
          return
        }
        continue
      }
      const book = [...versions.watched.value]
        .filter((e) => within(change.path, e.path))
        .sort((a, b) => b.path.length - a.path.length)[0]
      if (!book || book.path === change.path) continue
      const rel = change.path.slice(book.path.length + 1)
      const exclude = (book.rules?.exclude ?? []).filter((x) => x !== rel)
      if (change.on) exclude.push(rel)
      try {
        await versions.setRules(book.path, { ...book.rules, exclude })
      } catch {
        shell.message('Не удалось изменить исключения.')
      }
    }
  }

  async function follow(path) {
    const actions = followActions(path, trackingState.value)
    if (actions.some((a) => a.kind === 'include' && a.path !== path)) {
      Object.assign(confirm, { kind: 'follow', path, busy: false, changes: [] })
      return
    }
    await applyChanges(path)
  }

  function askDiscard(path) {
    Object.assign(confirm, { kind: 'discard', path, busy: false, changes: versions.changesUnder(path).map((c) => c.path) })
  }

  const askUnwatch = (path) => Object.assign(confirm, { kind: 'unwatch', path, busy: false, changes: [] })
  const closeConfirm = () => Object.assign(confirm, { kind: '', path: '', busy: false, changes: [] })

  async function confirmAction() {
    if (confirm.busy) return
    confirm.busy = true
    const { kind, path } = confirm
    try {
      if (kind === 'follow') {
        await applyChanges(path)
        closeConfirm()
      } else if (kind === 'unwatch') {
        await versions.unwatchPath(path)
        closeConfirm()
      } else if (kind === 'discard') {
        const result = await runAfterSaveAll(saveHost, () => versions.discard(path))
        if (!result.ok) {
          closeConfirm()
          shell.message(result.message)
          return
        }
        closeConfirm()
        await reloadTabsUnder(path)
        showToast(`Последняя версия возвращена: ${path}.`, 'success')
      }
    } catch (err) {
      confirm.busy = false
      shell.message(err?.message || 'Не удалось выполнить действие с версиями.')
    }
  }

  async function runAction(action, node) {
    const path = node.path
    switch (action) {
      case 'version-save':
        return saveVersion(path)
      case 'version-track':
        try {
          await versions.watchPath(path)
        } catch {
          shell.message('Не удалось начать отслеживание.')
        }
        return
      case 'version-follow':
        return follow(path)
      case 'version-history':
        return openHistory(path, !node.isDir)
      case 'version-discard':
        return askDiscard(path)
      case 'version-prune':
        dialogs.prune = { path }
        return
      case 'version-reclaim':
        dialogs.reclaim = { path }
        return
      case 'version-unwatch':
        return askUnwatch(path)
    }
  }

  function showRowMenu({ event, row }) {
    Object.assign(rowMenu, { visible: true, x: event.clientX, y: event.clientY, items: sidebarRowMenu(row), row })
  }

  function onRowMenuAction(action) {
    const row = rowMenu.row
    Object.assign(rowMenu, { visible: false, items: [], row: null })
    if (row) runAction(action, { path: row.path, isDir: row.isFolder })
  }

  // A restore rewrote files under the path: open documents are reloaded.
  const onRestored = (path) => reloadTabsUnder(path)

  function onPruned(path, result) {
    dialogs.prune = null
    versions.refresh()
    done.value = prunedText(result)
  }

  async function onBackupRestored(path) {
    done.value = BACKUP_RESTORED_TEXT
    await reloadTabsUnder(path)
  }

  function closeAll() {
    for (const key of Object.keys(dialogs)) dialogs[key] = null
    closeConfirm()
    done.value = ''
  }

  return {
    versions,
    dialogs,
    confirm,
    done,
    rowMenu,
    sidebarShown,
    trackingState,
    requestRefresh,
    reloadTabsUnder,
    beforeRewrite,
    saveVersion,
    closeSave,
    openHistory,
    openTabHistory,
    openAll,
    openHistoryFromAll,
    runAction,
    confirmAction,
    closeConfirm,
    showRowMenu,
    onRowMenuAction,
    onRestored,
    onPruned,
    onBackupRestored,
    closeAll,
    trackingMenu: (node) => versionsMenuItems(node, trackingState.value),
    deleteWarningLine: (path) => imagesFolderNotice(path, trackingState.value),
  }
}
