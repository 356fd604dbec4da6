// The built-in light colours, with the colour of dialogue lines.
import { FALLBACK_THEMES } from '../fallback.js'

export default {
  name: 'Default Light',
  variables: {
    ...FALLBACK_THEMES.light.variables,
    '--editor-dialog-text': '#3a4a5e',
    '--editor-dialog-text-strong': '#1f3a5c',
  },
}
