// The shell's side of the AI text check: an editor asks (`ai-check`), this
// sends the passage with the editor's document path and hands the answer back
// to that same editor, also when another tab became active meanwhile.
import { aiNotConfiguredNotice, REQUEST_FAILED } from '../components/ai/aiCheck.js'

// request(text, filePath) -> answer JSON (throws on failure);
// notify(message, kind) -> the page's toast list;
// editorFor(tab) -> the tab's editor component.
export function createAICheck({ request, notify, editorFor }) {
  async function runAICheck(tab, event) {
    const editor = editorFor(tab)
    const { text, from, to, isSingleParagraph } = event
    let answer
    try {
      answer = await request(text, tab?.path || '')
      if (!answer || typeof answer !== 'object') throw new Error('the answer is not a JSON object')
    } catch (err) {
      console.error('AI check failed:', err)
      editor?.handleAICheckError?.(REQUEST_FAILED)
      return
    }
    const notice = aiNotConfiguredNotice(answer)
    if (notice) {
      notify(notice, 'error')
      editor?.handleAICheckCancelled?.()
      return
    }
    editor?.handleAICheckResults?.({ ...answer, from, to, isSingleParagraph })
  }

  function logError(message) {
    console.error('AI check:', message)
  }

  return { runAICheck, logError }
}
