// The page's light or dark theme and the editor theme chosen for each: kept
// in local storage at once, and in the interface session once it has been
// restored (`restored`), so that the start-up does not overwrite it.
import { ref, watch } from 'vue'
import { mergeSession } from '../stores/session.js'
import {
  applyEditorTheme,
  choiceFromSession,
  DEFAULT_CHOICE,
  mergeChoice,
  readStoredChoice,
  storeChoice,
} from '../themes/index.js'

export function useShellTheme({ restored }) {
  const theme = ref('light')
  const themeChoice = ref(mergeChoice(DEFAULT_CHOICE, readStoredChoice()))

  function applyTheme(value) {
    theme.value = value === 'dark' ? 'dark' : 'light'
    document.documentElement.setAttribute('data-theme', theme.value)
    applyEditorTheme(theme.value, themeChoice.value[theme.value])
  }

  watch(theme, (value) => {
    document.documentElement.setAttribute('data-theme', value)
    localStorage.setItem('theme', value)
    applyEditorTheme(value, themeChoice.value[value])
    if (restored.value) mergeSession({ theme: value, editorTheme: themeChoice.value[value] })
  })

  function onThemeNames(names) {
    themeChoice.value = mergeChoice(themeChoice.value, names)
    storeChoice(themeChoice.value)
    applyEditorTheme(theme.value, themeChoice.value[theme.value])
    if (restored.value) {
      mergeSession({ editorThemeVariants: { ...themeChoice.value }, editorTheme: themeChoice.value[theme.value] })
    }
  }

  // The themes a restored session names.
  function applySessionTheme(session) {
    const fromSession = choiceFromSession(session)
    if (fromSession) {
      themeChoice.value = mergeChoice(themeChoice.value, fromSession)
      storeChoice(themeChoice.value)
    }
    if (session.theme === 'dark' || session.theme === 'light') applyTheme(session.theme)
    else applyEditorTheme(theme.value, themeChoice.value[theme.value])
  }

  return { theme, themeChoice, applyTheme, onThemeNames, applySessionTheme }
}
