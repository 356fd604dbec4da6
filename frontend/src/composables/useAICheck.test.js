import { describe, expect, it, vi } from 'vitest'
import { createAICheck } from './useAICheck.js'

function fakeEditor() {
  return { handleAICheckResults: vi.fn(), handleAICheckError: vi.fn(), handleAICheckCancelled: vi.fn() }
}

describe('the shell side of the AI check', () => {
  const event = { text: 'Текст', from: 3, to: 8, isSingleParagraph: true }

  it('sends the asking tab\'s path and answers that tab\'s editor, whichever tab is active later', async () => {
    const editors = { a: fakeEditor(), b: fakeEditor() }
    let active = 'a'
    let answer
    const request = vi.fn(() => new Promise((resolve) => (answer = resolve)))
    const check = createAICheck({ request, notify: vi.fn(), editorFor: (tab) => editors[tab.id] })
    const running = check.runAICheck({ id: active, path: 'Книга/Глава.html' }, event)
    active = 'b'
    answer({ original: 'Текст', corrected: 'Текст!' })
    await running
    expect(request).toHaveBeenCalledWith('Текст', 'Книга/Глава.html')
    expect(editors.a.handleAICheckResults).toHaveBeenCalledWith({
      original: 'Текст',
      corrected: 'Текст!',
      from: 3,
      to: 8,
      isSingleParagraph: true,
    })
    expect(editors.b.handleAICheckResults).not.toHaveBeenCalled()
  })

  it.each([
    ['not configured', async () => ({ original: '', corrected: '', error: 'x', code: 'ai_not_configured' }), 'cancelled'],
    ['a failure answer', async () => ({ original: '', corrected: '', error: 'Text is empty' }), 'results'],
    ['a failed request', async () => Promise.reject(new TypeError('Failed to fetch')), 'error'],
    ['an answer that is no JSON object', async () => null, 'error'],
  ])('%s', async (_, request, outcome) => {
    const editor = fakeEditor()
    const notify = vi.fn()
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    await createAICheck({ request, notify, editorFor: () => editor }).runAICheck({ id: 1, path: '' }, event)
    spy.mockRestore()
    expect(editor.handleAICheckCancelled).toHaveBeenCalledTimes(outcome === 'cancelled' ? 1 : 0)
    expect(editor.handleAICheckResults).toHaveBeenCalledTimes(outcome === 'results' ? 1 : 0)
    if (outcome === 'error') expect(editor.handleAICheckError).toHaveBeenCalledWith('Не удалось выполнить проверку текста')
    else expect(editor.handleAICheckError).not.toHaveBeenCalled()
    if (outcome === 'cancelled') {
      expect(notify).toHaveBeenCalledWith('ИИ не настроен. Выберите настроенный ИИ в «Настройках».', 'error')
    } else expect(notify).not.toHaveBeenCalled()
  })
})
