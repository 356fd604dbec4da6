import { libraryFetch } from './http.js'

// GET /api/settings: the editor settings with the server's defaults filled in.
export async function getSettings() {
  const response = await libraryFetch('/api/settings')
  if (!response.ok) throw new Error(`GET /api/settings: ${response.status}`)
  return response.json()
}

// A markdown tab follows its own typography switches.
export function markdownEditorSettings(settings) {
  const s = settings || {}
  const useRules = s.useRulesMarkdown === true
  if (s.useRules === useRules && s.rules === s.rulesMarkdown) return s
  return { ...s, useRules, rules: s.rulesMarkdown }
}
