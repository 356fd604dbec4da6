// The side panel: which view it shows (files, versions, bookmarks), whether
// it is folded away, its width, and the folders open in the file tree. All
// of it is kept in local storage and, once the interface session has been
// restored (`restored`), in the session too.
import { computed, ref, watch } from 'vue'
import { PhBookmarks, PhClockCounterClockwise, PhFiles } from '@phosphor-icons/vue'
import { mergeSession } from '../stores/session.js'
import { pendingBadge } from '../components/versions/versionRows.js'
import { useSidebarWidth } from './useSidebarWidth.js'

const VIEWS = ['files', 'versions', 'bookmarks']

// The rail beside the side panel: one button a view.
export const RAIL = [
  { view: 'files', title: 'Файлы', icon: PhFiles },
  { view: 'versions', title: 'Версии', icon: PhClockCounterClockwise },
  { view: 'bookmarks', title: 'Закладки', icon: PhBookmarks },
]

const HEADINGS = { files: 'Файлы', versions: 'Версии', bookmarks: 'Закладки' }

// tree: the file tree's component ref; versions: the versions store.
export function useSidePanel({ tree, restored, versions }) {
  const sidebar = useSidebarWidth({ storage: localStorage, mergeSession })
  const view = ref(VIEWS.includes(localStorage.getItem('sidebarView')) ? localStorage.getItem('sidebarView') : 'files')
  const collapsed = ref(false)

  function storeExpandedFolders() {
    const folders = tree.value ? [...tree.value.expandedFolders] : []
    localStorage.setItem('expandedFolders', JSON.stringify(folders))
    mergeSession({ expandedFolders: folders })
  }

  function setCollapsed(value) {
    if (value) storeExpandedFolders()
    collapsed.value = value
  }

  function showView(which) {
    if (collapsed.value) {
      setCollapsed(false)
      view.value = which
    } else if (view.value === which) {
      setCollapsed(true)
    } else {
      view.value = which
    }
  }

  const heading = computed(() => HEADINGS[view.value])

  // The versions tab's badge: versions that exist only on this computer.
  const versionsPending = computed(() => pendingBadge(versions.pending.value))
  const railTitle = (r) =>
    r.view === 'versions' && versionsPending.value.text ? `${r.title}. ${versionsPending.value.text}` : r.title

  // What a restored session says of the panel.
  function applySessionPanel(session) {
    if (VIEWS.includes(session.sidebarView)) view.value = session.sidebarView
    if (Number.isInteger(session.sidebarWidth) && session.sidebarWidth > 0) sidebar.width.value = session.sidebarWidth
    if (Array.isArray(session.expandedFolders) && localStorage.getItem('expandedFolders') == null) {
      localStorage.setItem('expandedFolders', JSON.stringify(session.expandedFolders))
    }
  }

  watch(
    () => (tree.value ? [...tree.value.expandedFolders] : null),
    (folders) => {
      if (!folders || !restored.value) return
      localStorage.setItem('expandedFolders', JSON.stringify(folders))
      mergeSession({ expandedFolders: folders })
    },
  )

  watch(view, (value) => {
    localStorage.setItem('sidebarView', value)
    if (restored.value) mergeSession({ sidebarView: value })
  })

  // Forgets the open folders when the library changes.
  function clearExpandedFolders() {
    tree.value?.expandedFolders.clear()
    localStorage.removeItem('expandedFolders')
    mergeSession({ expandedFolders: [] })
  }

  return {
    sidebar,
    view,
    collapsed,
    setCollapsed,
    showView,
    heading,
    versionsPending,
    railTitle,
    applySessionPanel,
    clearExpandedFolders,
  }
}
