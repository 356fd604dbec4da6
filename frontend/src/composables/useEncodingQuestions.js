// The page's two questions about encodings: which encoding to use, and what to
// do with characters the chosen encoding cannot hold. Each has at most one
// open instance; a new question answers the previous one with no choice (or
// "cancel"). The dialogs that show them register themselves here; until one
// is registered, every question is answered at once with no choice, so that a
// save never waits on a dialog nobody can see.
import { reactive, toRaw } from 'vue'
import { libraryFetch } from '../api/http.js'

const PREVIEW_BYTES = 1048576
const PREVIEW_TIMEOUT_MS = 5000

export const questions = reactive({
  encoding: null, // { mode, encoding, path, previewBuf, resolve }
  loss: null, // { info, encoding, name, resolve }
  encodingDialog: false,
  lossDialog: false,
})

export function registerEncodingDialog(present = true) {
  questions.encodingDialog = present
}

export function registerLossDialog(present = true) {
  questions.lossDialog = present
}

async function withTimeout(fn) {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), PREVIEW_TIMEOUT_MS)
  try {
    return await fn(controller.signal)
  } finally {
    clearTimeout(timer)
  }
}

// The first MiB of the stored bytes, for the dialog's preview; null when it
// cannot be had within five seconds.
export async function fetchPreviewBytes(path) {
  const q = encodeURIComponent(path)
  try {
    const response = await withTimeout((signal) =>
      libraryFetch(`/api/files/download?path=${q}`, {
        headers: { Range: `bytes=0-${PREVIEW_BYTES - 1}` },
        signal,
      }),
    )
    if (response.status === 206) return new Uint8Array(await response.arrayBuffer())
    if (response.status !== 416) return null
    const raw = await withTimeout((signal) => libraryFetch(`/api/files/read?path=${q}&raw=1`, { signal }))
    return raw.ok ? new Uint8Array(await raw.arrayBuffer()) : null
  } catch {
    return null
  }
}

export function askEncoding(mode, encoding, path) {
  if (questions.encoding) questions.encoding.resolve(null)
  if (!questions.encodingDialog) {
    questions.encoding = null
    return Promise.resolve(null)
  }
  return new Promise((resolve) => {
    const question = { mode, encoding, path, previewBuf: null, resolve: null }
    question.resolve = (label) => {
      if (toRaw(questions.encoding) === question) questions.encoding = null
      resolve(label || null)
    }
    questions.encoding = question
    fetchPreviewBytes(path).then((buf) => {
      // Through the reactive record, so that an open dialog sees the bytes.
      if (toRaw(questions.encoding) === question && buf) questions.encoding.previewBuf = buf
    })
  })
}

export function askLoss(info, encodingName, name) {
  if (questions.loss) questions.loss.resolve('cancel')
  if (!questions.lossDialog) {
    questions.loss = null
    return Promise.resolve('cancel')
  }
  return new Promise((resolve) => {
    const question = { info, encoding: encodingName, name, resolve: null }
    question.resolve = (answer) => {
      if (toRaw(questions.loss) === question) questions.loss = null
      resolve(answer === 'to-utf8' || answer === 'force' ? answer : 'cancel')
    }
    questions.loss = question
  })
}
