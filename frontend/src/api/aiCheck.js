import { apiFetch } from './http.js'

// POST /api/ai/check. The answer's JSON whatever its status; throws when the
// request fails or the answer is not JSON.
export async function postAICheck(text, filePath) {
  const response = await apiFetch('/api/ai/check', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ text, filePath: filePath || '' }),
  })
  return await response.json()
}
