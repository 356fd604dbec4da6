// The host side of the new-link dialog: keeps the dialog's state, starts the
// capture and follows its progress. The shell opens it from a folder's
// context menu and passes `refreshFolder` to reload that folder in the files
// panel once the document is written.
import { reactive } from 'vue'
import { followCaptureProgress, startLinkCapture } from '../api/links.js'

const CLOSE_AFTER_DONE_MS = 1000
const RESET_AFTER_CLOSE_MS = 300

export function useLinkCapture({ refreshFolder = () => {} } = {}) {
  const state = reactive({
    visible: false,
    folderPath: '',
    url: '',
    withImages: false,
    isDownloading: false,
    status: '',
    error: '',
  })
  let closeStream = null
  let captureId = ''
  let captureFolder = ''
  let resetTimer = null

  function stopStream() {
    if (closeStream) closeStream()
    closeStream = null
  }

  function follow(id) {
    stopStream()
    closeStream = followCaptureProgress(id, (update) => {
      if (update.error) {
        state.error = update.error
        state.isDownloading = false
        stopStream()
        return
      }
      if (update.status) state.status = update.status
      if (update.complete) {
        state.isDownloading = false
        state.status = 'Завершено'
        stopStream()
        refreshFolder(captureFolder)
        setTimeout(close, CLOSE_AFTER_DONE_MS)
      }
    })
  }

  function open(folderPath) {
    clearTimeout(resetTimer)
    state.folderPath = folderPath
    state.visible = true
    // A capture left running when the dialog was closed: follow it again
    // (its record is kept until a few seconds after it ends).
    if (state.isDownloading && !closeStream && captureId) follow(captureId)
  }

  function close() {
    state.visible = false
    stopStream()
    clearTimeout(resetTimer)
    if (!state.isDownloading) {
      resetTimer = setTimeout(() => {
        if (state.isDownloading || state.visible) return
        state.url = ''
        state.withImages = false
        state.status = ''
        state.error = ''
      }, RESET_AFTER_CLOSE_MS)
    }
  }

  async function download(url, withImages, id) {
    captureId = id
    captureFolder = state.folderPath
    const reply = await startLinkCapture({ url, folderPath: captureFolder, withImages, downloadId: id })
    if (!reply.success) {
      state.error = reply.error
      state.isDownloading = false
      return
    }
    state.status = 'Подключение...'
    follow(id)
  }

  return { state, open, close, download }
}
