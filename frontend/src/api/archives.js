// Folder archives: the request that builds one and the address that
// downloads it by its key.
import { libraryFetch } from './http.js'

// POST /api/folders/download with the switches as query parameters; gives
// the archive's key. A failed reply throws "Failed to start download: ...".
export async function requestFolderArchive(path, options = {}) {
  const flag = (v) => (v ? 'true' : 'false')
  const params = new URLSearchParams({
    path,
    includeImages: flag(options.includeImages),
    includeBinary: flag(options.includeBinary),
    includeAll: flag(options.includeAll),
  })
  const response = await libraryFetch(`/api/folders/download?${params}`, { method: 'POST' })
  if (!response.ok) throw new Error(`Failed to start download: ${response.statusText || response.status}`)
  const body = await response.json()
  return body.archiveKey
}

export function archiveDownloadUrl(key) {
  return `/api/files/download?archive=${encodeURIComponent(key)}`
}
