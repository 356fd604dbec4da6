// The decisions of the AI text check that need no component: which passage
// a selection gives, what an answer means, how the dialog marks the
// differences and how a correction becomes editor content.
import diff from 'fast-diff'

export const NOT_CONFIGURED_NOTICE = 'ИИ не настроен. Выберите настроенный ИИ в «Настройках».'
export const REQUEST_FAILED = 'Не удалось выполнить проверку текста'
export const CANNOT_PROCESS = 'Искин не может обработать текст'
export const NOTHING_TO_CORRECT = 'Отличный текст! Не требует корректировки.'
export const EMIT_FAILED = 'Ошибка при проверке текста'

// The page's notice for an answer, or '' when the answer is not about the
// settings.
export function aiNotConfiguredNotice(answer) {
  return answer && answer.code === 'ai_not_configured' ? NOT_CONFIGURED_NOTICE : ''
}

// The passage of the current selection: { from, to, text, isSingleParagraph },
// or null when there is nothing to check. A selection that ends at the very
// start of a block ends inside the block before it instead, so selecting a
// paragraph by dragging to the next line checks that paragraph alone.
export function passageOfSelection(state) {
  let { from, to } = state.selection
  if (from === to) return null
  const { doc } = state
  if (doc.resolve(to).parentOffset === 0) {
    to -= 1
    while (to > from && !doc.resolve(to).parent.isTextblock) to -= 1
  }
  const $from = doc.resolve(from)
  const $to = doc.resolve(to)
  const isSingleParagraph = $from.parent === $to.parent && $from.parent.type.name === 'paragraph'
  const text = doc.textBetween(from, to, '\n\n')
  if (!text.trim()) return null
  return { from, to, text, isSingleParagraph }
}

const normalise = (s) => String(s ?? '').trim().replace(/\s+/g, ' ')

// What a check's answer asks for: 'unprocessable' (no correction at all),
// 'unchanged' (the same text up to white space) or 'show'.
export function judgeAnswer(answer) {
  const corrected = answer?.corrected
  if (typeof corrected !== 'string' || !corrected.trim()) return 'unprocessable'
  return normalise(answer.original) === normalise(corrected) ? 'unchanged' : 'show'
}

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;')
}

// One side of the comparison as HTML: the original side shows what was
// deleted, the corrected side what was inserted. Character by character,
// without semantic clean-up, so every changed letter is marked.
export function renderDiffAsHtml(original, corrected, side) {
  const a = original ?? ''
  const b = corrected ?? ''
  if (!a && !b) return ''
  let html = ''
  for (const [kind, text] of diff(a, b)) {
    const piece = escapeHtml(text)
    if (kind === diff.EQUAL) html += piece
    else if (kind === diff.DELETE && side === 'original') html += `<span class="diff-deleted">${piece}</span>`
    else if (kind === diff.INSERT && side === 'corrected') html += `<span class="diff-added">${piece}</span>`
  }
  return '<p>' + html.replace(/\n+/g, '</p><p>') + '</p>'
}

// A correction as editor HTML: one run of text for a single paragraph (line
// breaks become blanks), else one paragraph per non-empty piece between
// line breaks. Only &, < and > need escaping inside element content.
export function plainTextToHtml(text, isSingleParagraph) {
  if (!text) return ''
  const escaped = String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  if (isSingleParagraph) return escaped.replace(/\n+/g, ' ')
  return escaped
    .split(/\n+/)
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => `<p>${p}</p>`)
    .join('')
}

export function removeEmptyParagraphElements(html) {
  return html.replace(/<p>\s*<\/p>/gi, '')
}

// Deletes every empty paragraph of the transaction's document, last first,
// where its parent stays valid without it. True when it deleted any.
export function removeEmptyParagraphsIn(tr) {
  const found = []
  tr.doc.descendants((node, pos, parent, index) => {
    if (node.type.name === 'paragraph' && node.content.size === 0 && parent.canReplace(index, index + 1)) {
      found.push({ pos, size: node.nodeSize })
    }
    return !node.isTextblock
  })
  for (let i = found.length - 1; i >= 0; i--) tr.delete(found[i].pos, found[i].pos + found[i].size)
  return found.length > 0
}
