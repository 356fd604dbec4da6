// Editor colour themes: one module per theme under light/ and dark/, loaded
// on demand and cached; applying one sets its variables on the root element.
import { FALLBACK_THEMES } from './fallback.js'

export const THEME_MODES = ['light', 'dark']
export const THEME_NAMES = ['default', 'spacegray', 'daisy']
export const THEME_CHOICE_KEY = 'tiptap-selected-themes'
export const DEFAULT_CHOICE = Object.freeze({ light: 'default', dark: 'default' })

const modules = import.meta.glob('./*/*.theme.js')
let loaders = modules
const cache = new Map()

// Tests replace the module loaders to see the fallbacks at work.
export function setThemeLoaders(next) {
  loaders = next ?? modules
  cache.clear()
}

export async function loadTheme(mode, name) {
  const key = `${mode}/${name}`
  if (cache.has(key)) return cache.get(key)
  try {
    const loader = loaders[`./${mode}/${name}.theme.js`]
    if (!loader) throw new Error(`no theme module ${key}`)
    const theme = (await loader()).default
    if (!theme || typeof theme.variables !== 'object') throw new Error(`theme module ${key} has no variables`)
    cache.set(key, theme)
    return theme
  } catch (err) {
    console.error('Failed to load theme ' + name + ' for ' + mode + ':', err)
    if (name !== 'default') return loadTheme(mode, 'default')
    return FALLBACK_THEMES[mode] ?? FALLBACK_THEMES.light
  }
}

// Every theme of both modes, as { light: [{ key, name }], dark: [...] }.
export async function loadAllThemes() {
  const out = { light: [], dark: [] }
  for (const mode of THEME_MODES) {
    for (const key of THEME_NAMES) {
      const theme = await loadTheme(mode, key)
      out[mode].push({ key, name: theme.name })
    }
  }
  return out
}

// Variables of an earlier theme that this one lacks stay as they were.
export function applyThemeVariables(theme, root = document.documentElement) {
  for (const [name, value] of Object.entries(theme?.variables ?? {})) root.style.setProperty(name, value)
}

export async function applyEditorTheme(mode, name) {
  const m = mode === 'dark' ? 'dark' : 'light'
  applyThemeVariables(await loadTheme(m, name || 'default'))
}

const validName = (v) => typeof v === 'string' && v !== ''

// Overlays a partial choice ({light, dark}, possibly JSON text) on a full one.
export function mergeChoice(base, extra) {
  let e = extra
  if (typeof e === 'string') {
    try {
      e = JSON.parse(e)
    } catch {
      e = null
    }
  }
  const out = { ...DEFAULT_CHOICE, ...base }
  if (e && typeof e === 'object') {
    for (const mode of THEME_MODES) if (validName(e[mode])) out[mode] = e[mode]
  }
  return out
}

export function readStoredChoice(storage = localStorage) {
  try {
    const text = storage.getItem(THEME_CHOICE_KEY)
    if (!text) return null
    const value = JSON.parse(text)
    return value && typeof value === 'object' ? value : null
  } catch {
    return null
  }
}

export function storeChoice(choice, storage = localStorage) {
  try {
    storage.setItem(THEME_CHOICE_KEY, JSON.stringify({ light: choice.light, dark: choice.dark }))
  } catch (err) {
    console.warn('Failed to store theme choice:', err)
  }
}

// The editor themes kept in an interface session: editorThemeVariants, or
// the older pair theme + editorTheme. null when the session has neither.
export function choiceFromSession(session) {
  const s = session || {}
  if (s.editorThemeVariants && typeof s.editorThemeVariants === 'object') return mergeChoice(DEFAULT_CHOICE, s.editorThemeVariants)
  if ((s.theme === 'light' || s.theme === 'dark') && validName(s.editorTheme)) {
    return { ...DEFAULT_CHOICE, [s.theme]: s.editorTheme }
  }
  return null
}
