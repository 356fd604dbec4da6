// The AI text check as one editor sees it: the passage it sends (through the
// `ai-check` event, answered by the shell), the answer it receives, the
// dialog it shows and the insertion of a correction as one undoable step.
import { ref } from 'vue'
import { TextSelection } from '@tiptap/pm/state'
import {
  applyCorrectionIn,
  CANNOT_PROCESS,
  EMIT_FAILED,
  judgeAnswer,
  NOTHING_TO_CORRECT,
  passageOfSelection,
  plainTextToHtml,
  removeEmptyParagraphsIn,
} from '../components/ai/aiCheck.js'

const SHORTCUT_KEYS = ['y', 'Y', 'н', 'Н']

export function useEditorAICheck({ getEditor, emit, showToast, useAI, isShown = () => true }) {
  const isCheckingAI = ref(false)
  const aiCheckResults = ref(null)
  const isAICheckDialogVisible = ref(false)
  const wasDialogOpenDuringCheck = ref(false)

  function checkTextWithAI(range = null) {
    const ed = getEditor()
    if (!ed) return
    const passage = range ? { ...range } : passageOfSelection(ed.state)
    if (!passage) return
    wasDialogOpenDuringCheck.value = isAICheckDialogVisible.value
    isCheckingAI.value = true
    try {
      emit('ai-check', passage)
    } catch (err) {
      console.error('AI check could not be started:', err)
      showToast(EMIT_FAILED, 'error')
      isCheckingAI.value = false
      wasDialogOpenDuringCheck.value = false
    }
  }

  function retryAICheck() {
    const r = aiCheckResults.value
    if (!r || !r.original) return
    checkTextWithAI({ text: r.original, from: r.from, to: r.to, isSingleParagraph: r.isSingleParagraph })
  }

  function handleAICheckResults(answer) {
    isCheckingAI.value = false
    const verdict = judgeAnswer(answer)
    if (verdict === 'unprocessable') {
      showToast(CANNOT_PROCESS, 'error')
      emit('ai-check-error', CANNOT_PROCESS)
      wasDialogOpenDuringCheck.value = false
      return
    }
    if (verdict === 'unchanged') {
      showToast(NOTHING_TO_CORRECT, 'success')
      wasDialogOpenDuringCheck.value = false
      emit('ai-check-complete', answer)
      return
    }
    aiCheckResults.value = { ...answer }
    isAICheckDialogVisible.value = true
    wasDialogOpenDuringCheck.value = false
    emit('ai-check-complete', answer)
  }

  function handleAICheckError(message) {
    isCheckingAI.value = false
    showToast(message, 'error')
    emit('ai-check-error', message)
    wasDialogOpenDuringCheck.value = false
  }

  function handleAICheckCancelled() {
    isCheckingAI.value = false
    wasDialogOpenDuringCheck.value = false
  }

  function closeAICheckDialog() {
    isAICheckDialogVisible.value = false
    aiCheckResults.value = null
    wasDialogOpenDuringCheck.value = false
  }

  // Deletes every empty paragraph of the document in one step; nothing is
  // dispatched when there is none.
  function removeEmptyParagraphs() {
    const ed = getEditor()
    if (!ed) return
    const { tr } = ed.state
    if (removeEmptyParagraphsIn(tr)) ed.view.dispatch(tr)
  }

  // The correction changes the text of the checked range and nothing else
  // (applyCorrectionIn), in one transaction, so one undo brings the passage
  // back. Afterwards no empty paragraph is left when the passage spanned
  // several.
  function applyAICorrections(corrected) {
    const ed = getEditor()
    const r = aiCheckResults.value
    if (!ed || !r) return
    ed.chain()
      .focus()
      .command(({ tr }) => {
        const end = applyCorrectionIn(tr, { from: r.from, to: r.to, corrected, isSingleParagraph: r.isSingleParagraph })
        const steps = tr.steps.length
        if (!r.isSingleParagraph) removeEmptyParagraphsIn(tr)
        const pos = Math.min(tr.mapping.slice(steps).map(end), tr.doc.content.size)
        tr.setSelection(TextSelection.near(tr.doc.resolve(pos), -1))
        return true
      })
      .run()
    closeAICheckDialog()
  }

  function handleAICheckShortcut(event) {
    if (!event.altKey || !SHORTCUT_KEYS.includes(event.key)) return
    if (!isShown()) return
    event.preventDefault()
    if (useAI() && !isCheckingAI.value) checkTextWithAI()
  }

  return {
    isCheckingAI,
    aiCheckResults,
    isAICheckDialogVisible,
    wasDialogOpenDuringCheck,
    checkTextWithAI,
    retryAICheck,
    handleAICheckResults,
    handleAICheckError,
    handleAICheckCancelled,
    closeAICheckDialog,
    removeEmptyParagraphs,
    applyAICorrections,
    plainTextToHtml,
    handleAICheckShortcut,
  }
}
