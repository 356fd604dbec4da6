// The shell's side of updating: the last update state and installed-versions
// record (polled once a minute), and which update dialog is open. One state
// per page, shared by the menu entries and the update host.
import { reactive } from 'vue'
import { apiAppVersions, apiUpdateState } from '../api/update.js'

export const UPDATE_POLL_MS = 60000

export function createUpdates({ loadState = apiUpdateState, loadVersions = apiAppVersions } = {}) {
  const state = reactive({
    updateState: null,
    appVersions: null,
    installVersion: '',
    conflictVersion: '',
    aboutOpen: false,
    checkOpen: false,
    checkRunning: false,
  })

  // Failures are silent and keep the last values.
  async function refreshState() {
    try {
      state.updateState = await loadState()
    } catch {
      /* keep the last value */
    }
  }
  async function refreshVersions() {
    try {
      state.appVersions = await loadVersions()
    } catch {
      /* keep the last value */
    }
  }
  function refresh() {
    return Promise.all([refreshState(), refreshVersions()])
  }

  let timer = null
  function start() {
    stop()
    refresh()
    timer = setInterval(refresh, UPDATE_POLL_MS)
  }
  function stop() {
    clearInterval(timer)
    timer = null
  }

  function openInstall(version) {
    if (!version) return
    state.conflictVersion = ''
    state.installVersion = version
  }

  const restartRequired = () => !!state.appVersions?.restartRequired
  const bannerShown = () => !!state.updateState?.available || restartRequired()

  return {
    state,
    refresh,
    refreshVersions,
    start,
    stop,
    bannerShown,
    onBannerInstall() {
      openInstall(restartRequired() ? state.appVersions.rootVersion : state.updateState?.latest)
    },
    openCheck() {
      if (state.checkRunning) return
      state.checkRunning = true
      state.checkOpen = true
    },
    openAbout() {
      state.aboutOpen = true
      refreshVersions()
    },
    onCheckClose() {
      state.checkOpen = false
      state.checkRunning = false
    },
    onChecked(s) {
      state.updateState = s
      state.checkRunning = false
    },
    onCheckInstall(s) {
      state.checkOpen = false
      state.checkRunning = false
      state.updateState = s
      openInstall(s?.latest)
    },
    installEntry() {
      return state.appVersions?.versions?.find((v) => v.version === state.installVersion) || null
    },
    onApplied(reply) {
      if (!reply?.restarting) refreshVersions()
      state.conflictVersion = ''
    },
    onConflict(version) {
      state.conflictVersion = version
      state.installVersion = ''
      state.aboutOpen = true
      refreshVersions()
    },
    onInstallClose() {
      state.installVersion = ''
    },
    onAboutChanged: refreshVersions,
    onResaved() {
      state.conflictVersion = ''
      refreshVersions()
    },
    onAboutClose() {
      state.aboutOpen = false
    },
  }
}

let shared = null
// The page's one instance.
export function useUpdates() {
  if (!shared) shared = createUpdates()
  return shared
}
