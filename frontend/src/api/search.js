// The library search, through the epoch-aware fetch (a library request).
import { libraryFetch } from './http.js'

export const TRUNCATED_HEADER = 'X-Search-Truncated'

// POST /api/search. Gives { ok, statusText, results, truncated }; a reply of
// null (nothing found) gives an empty list. Throws only when the request
// cannot be made.
export async function searchLibrary(query) {
  const response = await libraryFetch('/api/search', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query }),
  })
  if (!response.ok) {
    return { ok: false, statusText: response.statusText || String(response.status), results: [], truncated: 0 }
  }
  const body = await response.json()
  const truncated = Number(response.headers.get(TRUNCATED_HEADER)) || 0
  return { ok: true, statusText: '', results: Array.isArray(body) ? body : [], truncated }
}
