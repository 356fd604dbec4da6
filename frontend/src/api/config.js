import { apiFetch, setLibraryEpoch } from './http.js'

// GET /api/config: what the page needs before anything else. Its libraryEpoch
// becomes the epoch that library requests carry from now on, unless the
// caller keeps the one the page has (adoptEpoch false).
export async function getConfig({ adoptEpoch = true } = {}) {
  const response = await apiFetch('/api/config')
  if (!response.ok) {
    throw new Error(`GET /api/config: ${response.status}`)
  }
  const body = await response.json()
  if (adoptEpoch && typeof body.libraryEpoch === 'string') {
    setLibraryEpoch(body.libraryEpoch)
  }
  return {
    useAI: body.useAI === true,
    autoSave: body.autoSave === true,
    libraryEpoch: typeof body.libraryEpoch === 'string' ? body.libraryEpoch : '',
  }
}
