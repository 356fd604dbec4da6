// The `.env` dialog's model: the keys, how a reply is read into the form,
// and which keys a save sends.

export const ENV_KEYS = [
  'PORT',
  'DOCUMENTS_DIR',
  'AI_PROVIDER',
  'OPENROUTER_TOKEN',
  'OPENROUTER_MODEL',
  'POLZA_TOKEN',
  'POLZA_MODEL',
  'OPENAI_TOKEN',
  'OPENAI_URL',
  'OPENAI_MODEL',
  'USE_AI',
  'RUN_BROWSER_ON_STARTUP',
  'AUTO_SAVE',
  'UPDATE_URL',
  'UPDATE_CHECK',
]

export const SWITCH_KEYS = ['USE_AI', 'AUTO_SAVE', 'RUN_BROWSER_ON_STARTUP', 'UPDATE_CHECK']
export const PROVIDERS = ['polza', 'openrouter', 'openai']

// Switches hold exactly "true" or "false" (a stored TRUE shows as off, and is
// sent only when toggled); an unknown provider shows as the automatic choice.
export function normaliseEnv(reply) {
  const r = reply && typeof reply === 'object' ? reply : {}
  const out = {}
  for (const key of ENV_KEYS) {
    const value = r[key]
    if (SWITCH_KEYS.includes(key)) out[key] = value === 'true' ? 'true' : 'false'
    else if (key === 'AI_PROVIDER') {
      const p = String(value ?? '').trim().toLowerCase()
      out[key] = PROVIDERS.includes(p) ? p : ''
    } else out[key] = value === undefined || value === null ? '' : String(value)
  }
  return out
}

// The keys whose form value differs from the loaded one; a missing key on
// either side counts as the empty text.
export function envChanges(form, loaded) {
  const changes = {}
  const keys = new Set([...Object.keys(form || {}), ...Object.keys(loaded || {})])
  for (const key of keys) {
    const a = form?.[key] ?? ''
    const b = loaded?.[key] ?? ''
    if (String(a) !== String(b)) changes[key] = String(a)
  }
  return changes
}

// Which service sections are enabled for a provider choice.
export const serviceEnabled = (provider, service) => provider === '' || provider === service
