// The editor's writing aids as one piece the editor component can hold: the
// formatter and simplifier buttons, the link, clipboard-history and
// statistics dialogs, images and rules.
import { reactive } from 'vue'
import { formatFiction } from './formatter/fictionFormatter.js'
import { simplifyAndCompact } from './formatter/simplifyHtml.js'
import { documentStatistics } from './textStatistics.js'
import { insertImageFromButton } from './images.js'
import { clearClipboardHistory, textToParagraphs, useClipboardHistory } from '../stores/clipboardHistory.js'

const DIALOG_W = 400
const DIALOG_H = 200
const EDGE = 20
const GAP = 10

// Where the link dialog goes for a selection ending at `coords` (viewport).
export function linkDialogPosition(coords, viewport = { width: window.innerWidth, height: window.innerHeight }) {
  const left = Math.min(Math.max(coords.left, EDGE), viewport.width - DIALOG_W - EDGE)
  const below = coords.bottom + GAP
  const above = coords.top - GAP - DIALOG_H
  let top
  if (viewport.height - coords.bottom >= DIALOG_H + GAP + EDGE) top = below
  else if (coords.top >= DIALOG_H + GAP + EDGE) top = above
  else top = viewport.height - coords.bottom > coords.top ? below : above
  top = Math.min(Math.max(top, EDGE), viewport.height - DIALOG_H - EDGE)
  return { top: top + window.scrollY, left: left + window.scrollX }
}

export function useWritingAids({ getEditor, getSettings, getDocPath, getSelectChapters = () => 'center' }) {
  const state = reactive({
    link: { visible: false, initialUrl: '', isEditing: false, position: null },
    formatStats: { visible: false, stats: {} },
    textStats: { visible: false, stats: {} },
    clipboard: { visible: false },
  })
  const history = useClipboardHistory()

  function formatText() {
    const ed = getEditor()
    if (!ed) return
    const { content, stats } = formatFiction(ed.getHTML(), getSelectChapters(), getSettings())
    ed.commands.setContent(content, true)
    state.formatStats = { visible: true, stats }
  }

  function clearFormatting() {
    const ed = getEditor()
    if (!ed) return
    try {
      ed.commands.setContent(simplifyAndCompact(ed.getHTML()), true)
    } catch (err) {
      console.error('Simplifying the document failed:', err)
    }
  }

  function openLinkDialog(position = null) {
    const ed = getEditor()
    if (!ed) return
    const href = ed.getAttributes('link').href ?? ''
    let pos = position
    if (!pos) {
      try {
        pos = linkDialogPosition(ed.view.coordsAtPos(ed.state.selection.to))
      } catch {
        pos = null
      }
    }
    state.link = { visible: true, initialUrl: href, isEditing: href !== '', position: pos }
  }

  function submitLink(url) {
    const ed = getEditor()
    if (!ed) return
    const chain = ed.chain().focus().extendMarkRange('link')
    if (url === '') chain.unsetLink().run()
    else chain.setLink({ href: url }).run()
  }

  function showTextStatistics() {
    const ed = getEditor()
    if (!ed) return
    state.textStats = { visible: true, stats: documentStatistics(ed.state.doc) }
  }

  function insertFromHistory(text) {
    getEditor()?.chain().focus().insertContent(textToParagraphs(text)).run()
    state.clipboard.visible = false
  }

  const insertImage = () => {
    const ed = getEditor()
    if (ed) insertImageFromButton(ed, { settings: getSettings() ?? {}, docPath: getDocPath() ?? '' })
  }

  // Alignment: the selected image when there is one, else the text blocks.
  function align(value) {
    const ed = getEditor()
    if (!ed) return
    if (!ed.chain().focus().setImageAlign(value).run()) ed.chain().focus().setTextAlign(value).run()
  }

  return {
    state,
    history,
    formatText,
    clearFormatting,
    openLinkDialog,
    submitLink,
    showTextStatistics,
    insertFromHistory,
    clearHistory: clearClipboardHistory,
    insertImage,
    insertRule: () => getEditor()?.chain().focus().setHorizontalRule().run(),
    align,
  }
}
