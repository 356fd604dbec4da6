// The page's colour theme as the root element's data-theme attribute says,
// followed live. One observer serves every caller.
import { ref } from 'vue'

let theme = null

export function useDocumentTheme() {
  if (theme) return theme
  const read = () => document.documentElement.getAttribute('data-theme') || 'light'
  theme = ref(read())
  if (typeof MutationObserver !== 'undefined') {
    new MutationObserver(() => (theme.value = read())).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['data-theme'],
    })
  }
  return theme
}
