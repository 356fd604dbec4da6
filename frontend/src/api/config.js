import { apiFetch, setLibraryEpoch } from './http.js'

// GET /api/config: what the page needs before anything else. Its libraryEpoch
// becomes the epoch that library requests carry from now on.
export async function getConfig() {
  const response = await apiFetch('/api/config')
  if (!response.ok) {
    throw new Error(`GET /api/config: ${response.status}`)
  }
  const body = await response.json()
  if (typeof body.libraryEpoch === 'string') {
    setLibraryEpoch(body.libraryEpoch)
  }
  return {
    useAI: body.useAI === true,
    autoSave: body.autoSave === true,
    libraryEpoch: typeof body.libraryEpoch === 'string' ? body.libraryEpoch : '',
  }
}
