// The writing aids' extensions in the editor's order, for a given editor
// context: { getSettings, getDocPath, isFocusMode, isAutoCenter }.
import { PersistentSelection } from './persistentSelection.js'
import { TextSimplifier } from './textSimplifier.js'
import { FocusModeDimming } from './focusModeDimming.js'
import { DialogParagraphMarker } from './dialogParagraphMarker.js'
import { ClipboardHistoryCapture } from './clipboardHistoryCapture.js'
import { AutoCenterCursor } from './autoCenterCursor.js'

// Display aids and behaviours: after TextAlign, before Typography.
export function displayAids(ctx = {}) {
  const getSettings = ctx.getSettings ?? (() => ctx.settings ?? {})
  return [
    PersistentSelection.configure({ className: 'persistent-selection' }),
    TextSimplifier.configure({ getEditorSettings: getSettings, getDocPath: ctx.getDocPath ?? (() => ctx.docPath ?? '') }),
    FocusModeDimming.configure({ isFocusModeEnabled: ctx.isFocusMode ?? (() => false) }),
    DialogParagraphMarker.configure({ isEnabled: () => getSettings()?.useDialogColor === true }),
    ClipboardHistoryCapture,
    AutoCenterCursor.configure({ isEnabled: ctx.isAutoCenter ?? (() => false), cooldownMs: 200, debounceMs: 50 }),
  ]
}
