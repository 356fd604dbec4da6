// Saving every open document before an operation rewrites files, and the
// fate of open tabs after files under a path changed on disk.
import { within } from '../utils/tracking.js'

// host: { tabs() -> tabs, save(tab) -> bool, cancelTimer(id) }
export async function saveAllDirty(host) {
  const dirty = host.tabs().filter((t) => t.isDirty)
  for (const tab of dirty) host.cancelTimer(tab.id)
  const failed = []
  for (const tab of dirty) {
    let ok = false
    try {
      ok = await host.save(tab)
    } catch {
      ok = false
    }
    if (!ok) failed.push(tab)
  }
  return { ok: failed.length === 0, failed }
}

export const saveFailureMessage = (result) =>
  result.ok
    ? ''
    : 'Не удалось сохранить открытые файлы: ' +
      result.failed.map((t) => t.path).join(', ') +
      '. Действие отменено, изменения не потеряны.'

// The open documents of the page shell ({ store, saver }) in the shape
// saveAllDirty takes.
export function shellSaveHost(shell) {
  return {
    tabs: () => shell.store.tabs.value,
    save: (tab) => shell.saver.saveTab(tab),
    cancelTimer: (id) => shell.saver.cancelAutosave(id),
  }
}

// Nothing typed may be lost: an operation that rewrites files saves the open
// documents first and is not sent when one cannot be saved. The guard gives
// the text to show then, empty when all were saved.
export const rewriteGuard = (host) => async () => saveFailureMessage(await saveAllDirty(host))

export async function runAfterSaveAll(host, action) {
  const result = await saveAllDirty(host)
  if (!result.ok) return { ok: false, message: saveFailureMessage(result) }
  return { ok: true, value: await action() }
}

export function planTabsAfterRestore(tabs, path, readable) {
  const plan = { reload: [], close: [], untouched: [] }
  for (const tab of tabs) {
    if (!within(tab.path, path) && path !== '.' && path !== '') plan.untouched.push(tab)
    else if (readable.has(tab.path)) plan.reload.push(tab)
    else plan.close.push(tab)
  }
  return plan
}
