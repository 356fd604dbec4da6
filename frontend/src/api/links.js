// Web-page capture: starting a capture and following its progress stream.
import { libraryFetch } from './http.js'

// POST /api/links/scrape. Never throws: { success: true } or
// { success: false, error } with the text the dialog shows.
export async function startLinkCapture({ url, folderPath, withImages, downloadId }) {
  let response
  try {
    response = await libraryFetch('/api/links/scrape', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ url, folderPath, withImages, downloadId }),
    })
  } catch (err) {
    return { success: false, error: `Ошибка сети: ${err instanceof Error ? err.message : err}` }
  }
  if (!response.ok) {
    const text = (await response.text().catch(() => '')).trim()
    return { success: false, error: `Ошибка: ${text || response.status}` }
  }
  return { success: true }
}

// Follows GET /api/links/scrape/progress?id= (server-sent events; the
// browser's EventSource cannot carry the epoch header, so the route checks
// none for GET). `onUpdate` gets each parsed event; events that are not JSON
// and connection errors are only logged. Returns a function that closes the
// stream.
export function followCaptureProgress(id, onUpdate) {
  const source = new globalThis.EventSource(`/api/links/scrape/progress?id=${encodeURIComponent(id)}`)
  source.onmessage = (event) => {
    let update
    try {
      update = JSON.parse(event.data)
    } catch (err) {
      console.error('capture progress: event is not JSON:', event.data, err)
      return
    }
    onUpdate(update && typeof update === 'object' ? update : {})
  }
  source.onerror = (err) => {
    console.error('capture progress: connection error', err)
  }
  return () => source.close()
}
