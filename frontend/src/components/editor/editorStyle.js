// The editor settings that are a style sheet rather than an attribute of a
// node: paragraph spacing, first-line indent, the colour of dialogue. One
// style element carries them for every editor of the page.
import { applyTypographySettings } from '../../editor/extensions/fictionTypography.js'

export const STYLE_ID = 'tiptap-settings-dynamic-style'

export function settingsCss(s) {
  const spacing = typeof s.paragraphSpacing === 'number' ? s.paragraphSpacing : 1
  const indent = typeof s.indentSize === 'number' ? s.indentSize : 3
  let css = `.tiptap p { margin-bottom: ${spacing}em; }\n.tiptap p:last-child { margin-bottom: 0; }\n`
  css += `.tiptap .focus-dim { opacity: 0.4; }\n.tiptap .persistent-selection { background: rgba(66, 153, 225, 0.3); }\n`
  if (s.useDialogColor === true) {
    css += `.tiptap p[data-dialog="true"] { color: var(--editor-dialog-text); }\n`
    css += `.tiptap p[data-dialog="true"].focus-dim { color: var(--editor-dialog-text-strong); opacity: 0.6; }\n`
  }
  if (s.useIndentParagraph === true) css += `.tiptap p { text-indent: ${indent}ch; }\n`
  if (s.useDialogColor === true) {
    const custom = s.dialogColorMode === 'custom' && /^#[0-9a-f]{6}$/i.test(s.dialogColorCustom || '')
    if (custom) {
      css += `.quorvel-editor { --editor-dialog-text: ${s.dialogColorCustom}; --editor-dialog-text-strong: ${s.dialogColorCustom}; }\n`
    }
    css += '.tiptap p[data-dialog="true"] { color: var(--editor-dialog-text); }\n'
    css += '.tiptap p[data-dialog="true"].focus-dimmed { color: var(--editor-dialog-text-strong); opacity: 0.6; }\n'
  }
  return css
}

// Applies the settings s to the editor ed (which may not be there yet): its
// font and alignment, the page's style element, the typography rules; then
// the editor draws itself again with them.
export function applyEditorSettings(ed, s) {
  const el = ed?.view?.dom
  if (el) {
    el.style.fontFamily = s.font || ''
    el.style.textAlign = s.defaultAlign || ''
  }
  let style = document.getElementById(STYLE_ID)
  if (!style) {
    style = document.createElement('style')
    style.id = STYLE_ID
    document.head.appendChild(style)
  }
  style.textContent = settingsCss(s)
  applyTypographySettings(ed, s)
  ed?.view.dispatch(ed.state.tr)
}
