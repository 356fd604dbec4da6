// The built-in dark colours, with the colour of dialogue lines.
import { FALLBACK_THEMES } from '../fallback.js'

export default {
  name: 'Default Dark',
  variables: {
    ...FALLBACK_THEMES.dark.variables,
    '--editor-dialog-text': '#d8c9a8',
    '--editor-dialog-text-strong': '#e6d4a8',
  },
}
