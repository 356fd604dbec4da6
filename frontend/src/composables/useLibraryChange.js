// The page's configuration, and what happens when the library folder
// changes: from this page through the `.env` settings (the hooks around
// their save), or in another window (the server refuses this page's
// requests from then on).
import { reactive } from 'vue'
import { afterLibraryChange, beforeLibraryChange, setLibraryEpoch } from '../api/http.js'
import { getConfig } from '../api/config.js'
import { fetchSettings } from '../stores/settings.js'
import { showDialog } from './useDialogs.js'

const LIBRARY_CHANGED_TEXT =
  'Библиотека изменилась в другом окне. Эта вкладка больше не может читать и сохранять файлы. Скопируйте несохранённый текст и перезагрузите редактор.'

export function useAppConfig() {
  const config = reactive({ useAI: false, autoSave: false, libraryEpoch: '' })

  async function loadConfig({ adoptEpoch = true } = {}) {
    try {
      const c = await getConfig({ adoptEpoch })
      Object.assign(config, c)
      if (adoptEpoch) setLibraryEpoch(c.libraryEpoch)
    } catch (err) {
      console.warn('Failed to load config:', err)
    }
  }

  const loadSettings = () => fetchSettings()

  return { config, loadConfig, loadSettings }
}

// shell: { store, saver, panels, reloadTree(), clearExpandedFolders(),
// reloadConfig(options) }
export function createLibraryChange(shell) {
  const { store, saver, panels } = shell
  let inProgress = false

  const context = {
    tabs: () => store.tabs.value,
    flushAll: () => saver.saveAllTabs(),
    ask: () =>
      showDialog({
        title: 'Сменить папку библиотеки?',
        text: ' В открытых вкладках есть несохранённые изменения. Сохранить их в текущую библиотеку перед переключением? ',
        buttons: [
          { label: 'Отмена', value: 'cancel' },
          { label: 'Не сохранять', value: 'discard' },
          { label: 'Сохранить все', value: 'save', primary: true },
        ],
        dismissValue: 'cancel',
      }),
    cancelAutoSaveTimers: () => saver.cancelAllAutosaves(),
    rescheduleAutoSave: () => saver.rescheduleAutosaves(),
    closeAllTabs: () => store.closeEveryTab(),
    clearSessionTabs: () => store.clearSessionTabs(),
    clearExpandedFolders: () => shell.clearExpandedFolders(),
    clearSelection: () => (store.selectedPath.value = ''),
    invalidateBookmarks: () => panels.invalidateBookmarks(),
    reloadTree: () => shell.reloadTree(),
    resetVersions: () => panels.resetVersions(),
    refreshVersions: () => panels.refreshVersions(),
    reloadConfig: (options) => shell.reloadConfig(options),
  }

  // The settings dialog of the `.env` file calls these around its save.
  const hooks = {
    async before(changes) {
      inProgress = true
      const ok = await beforeLibraryChange(context, changes)
      if (!ok) inProgress = false
      return ok
    },
    async after(result) {
      inProgress = false
      await afterLibraryChange(context, result)
    },
    saveError() {
      inProgress = false
      saver.rescheduleAutosaves()
    },
  }

  // The server refused a request for a library this page no longer has.
  // A change this page makes itself is expected and not told.
  function onLibraryRefused() {
    if (inProgress) return false
    saver.cancelAllAutosaves()
    showDialog({
      title: 'Библиотека изменилась',
      text: LIBRARY_CHANGED_TEXT,
      buttons: [{ label: 'Понятно', value: true, primary: true }],
    })
    return true
  }

  return { hooks, onLibraryRefused }
}
