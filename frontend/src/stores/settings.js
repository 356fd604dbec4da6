// The page's copy of the editor settings (GET/PUT /api/settings). The
// settings belong to the installation, not to the library, so they go
// through the ordinary request function without the library epoch.
import { ref } from 'vue'
import { apiFetch } from '../api/http.js'

export const settings = ref({})
export const isLoaded = ref(false)

export async function fetchSettings() {
  try {
    const response = await apiFetch('/api/settings')
    if (!response.ok) return settings.value
    const body = await response.json()
    settings.value = body && typeof body === 'object' && !Array.isArray(body) ? body : {}
    isLoaded.value = true
    return settings.value
  } catch (err) {
    console.error('Failed to fetch settings:', err)
    return settings.value
  }
}

export async function saveSettings(record) {
  try {
    const response = await apiFetch('/api/settings', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(record),
    })
    if (!response.ok) {
      console.error('Failed to save settings:', response.status, await response.text().catch(() => ''))
      return false
    }
    settings.value = record
    return true
  } catch (err) {
    console.error('Failed to save settings:', err)
    return false
  }
}

export function useSettingsStore() {
  return { settings, isLoaded, fetchSettings, saveSettings }
}
