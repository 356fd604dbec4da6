// The glue of synchronisation between the shell and its dialogs: the server
// list with its refresh key, the attach dialog and the autosave settings.
import { reactive, ref } from 'vue'
import { useVersions } from '../stores/versions.js'

export function createSyncHost(versions = useVersions()) {
  const dialogs = reactive({
    remotes: false,
    attach: null, // { editing }
    autosave: null, // { books }
  })
  const refreshKey = ref(0)

  const openRemotes = () => (dialogs.remotes = true)
  const openAttach = (editing = null) => (dialogs.attach = { editing })
  const openAutosave = () => (dialogs.autosave = { books: versions.watched.value.map((e) => e.path) })

  function onAttached() {
    dialogs.attach = null
    refreshKey.value++
    versions.refresh()
  }

  function closeAll() {
    dialogs.remotes = false
    dialogs.attach = null
    dialogs.autosave = null
  }

  return { dialogs, refreshKey, versions, openRemotes, openAttach, openAutosave, onAttached, closeAll }
}
