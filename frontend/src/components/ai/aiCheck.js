// The decisions of the AI text check that need no component: which passage
// a selection gives, what an answer means, how the dialog marks the
// differences and how a correction becomes editor content.
import diff from 'fast-diff'
import { canJoin, canSplit } from '@tiptap/pm/transform'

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

// ---- inserting a correction --------------------------------------------------
//
// A correction changes the text of the checked range and nothing else: it is
// compared with the passage character by character, and only the changed
// characters are replaced, where they lie in the document. Images, rules,
// line breaks and every other node without text stay where they were (the
// passage never held them, so the language model could not have moved
// them), and marks and block kinds around unchanged text are kept. A
// paragraph break the correction adds splits a paragraph; one it removes
// joins two neighbouring paragraphs, but never across anything else.

// The passage of a range exactly as the check reads it (doc.textBetween with
// two line feeds between textblocks), with where each piece lies: text runs
// at document positions, and separators between the end of one textblock's
// content (`before`) and the start of the next one's (`after`).
export function passageMap(doc, from, to) {
  const units = []
  let text = ''
  let seenBlock = false
  let blockEnd = null
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.isText) {
      const start = Math.max(from, pos)
      const piece = node.text.slice(start - pos, Math.min(to, pos + node.nodeSize) - pos)
      if (piece) units.push({ kind: 'text', start: text.length, end: text.length + piece.length, pos: start })
      text += piece
      return
    }
    if (!node.isTextblock) return
    const contentStart = pos + 1
    if (seenBlock) {
      const after = Math.max(from, contentStart)
      const joinable = after - blockEnd === 2 && canJoin(doc, blockEnd + 1)
      units.push({ kind: 'sep', start: text.length, end: text.length + 2, before: blockEnd, after, joinable })
      text += '\n\n'
    }
    seenBlock = true
    blockEnd = Math.min(to, pos + node.nodeSize - 1)
  })
  return { text, units }
}

// The document position of a passage offset; at a separator's first
// character the end of the block before, inside it the start of the next.
function positionAt(units, offset) {
  let last = null
  for (const u of units) {
    if (offset <= u.end && offset >= u.start) {
      if (u.kind === 'text') return u.pos + (offset - u.start)
      return offset === u.start ? u.before : u.after
    }
    if (u.start > offset) break
    last = u
  }
  if (!last) return units.length ? (units[0].kind === 'text' ? units[0].pos : units[0].before) : null
  return last.kind === 'text' ? last.pos + (last.end - last.start) : last.after
}

// The correction shaped like the passage: line ends as line feeds, a single
// paragraph's line breaks as blanks, a run of blank lines as one paragraph
// break, and the passage's own white space at both ends.
export function shapeCorrection(original, corrected, isSingleParagraph) {
  let text = String(corrected ?? '').replace(/\r\n?/g, '\n')
  text = isSingleParagraph ? text.replace(/\n+/g, ' ') : text.replace(/[ \t]*\n{2,}[ \t]*/g, '\n\n')
  const lead = /^\s*/.exec(original)[0]
  const trail = original.trim() ? /\s*$/.exec(original)[0] : ''
  return lead + text.trim() + trail
}

// The changes from the passage to the correction as replacements of
// passage ranges, in passage order.
function edits(original, corrected) {
  const out = []
  let at = 0
  let cur = null
  for (const [kind, piece] of diff(original, corrected)) {
    if (kind === diff.EQUAL) {
      if (cur) out.push(cur)
      cur = null
      at += piece.length
      continue
    }
    cur ??= { start: at, end: at, insert: '' }
    if (kind === diff.DELETE) {
      cur.end += piece.length
      at += piece.length
    } else {
      cur.insert += piece
    }
  }
  if (cur) out.push(cur)
  return out
}

// Inserts text at a position inside a textblock, with the marks found there;
// a line break in it splits a paragraph (elsewhere it becomes a blank).
function insertPassageText(tr, pos, text, isSingleParagraph) {
  if (!text) return
  const schema = tr.doc.type.schema
  const parent = tr.doc.resolve(pos).parent
  const pieces = parent.type.spec.code ? [text] : isSingleParagraph ? [text.replace(/\n+/g, ' ')] : text.split(/\n+/)
  let p = pos
  pieces.forEach((piece, i) => {
    if (i > 0) {
      const $p = tr.doc.resolve(p)
      if ($p.parent.type.name === 'paragraph' && canSplit(tr.doc, p)) {
        tr.split(p)
        p += 2
      } else {
        piece = ' ' + piece
      }
    }
    if (!piece) return
    tr.insert(p, schema.text(piece, tr.doc.resolve(p).marks()))
    p += piece.length
  })
}

// Applies a correction of the range from..to to the transaction's document
// (see above). Gives the position just after the corrected range.
export function applyCorrectionIn(tr, { from, to, corrected, isSingleParagraph }) {
  const size = tr.doc.content.size
  from = Math.max(0, Math.min(from, size))
  to = Math.max(from, Math.min(to, size))
  const { text, units } = passageMap(tr.doc, from, to)
  if (!units.length) return to
  const target = shapeCorrection(text, corrected, isSingleParagraph)
  const changes = edits(text, target)
  const startSteps = tr.steps.length
  for (let k = changes.length - 1; k >= 0; k--) {
    const e = changes[k]
    const at = positionAt(units, e.start)
    let keptBreak = false
    for (let j = units.length - 1; j >= 0; j--) {
      const u = units[j]
      const a = Math.max(u.start, e.start)
      const b = Math.min(u.end, e.end)
      if (a >= b) continue
      if (u.kind === 'text') tr.delete(u.pos + (a - u.start), u.pos + (b - u.start))
      else if (a === u.start && b === u.end && u.joinable) tr.delete(u.before, u.after)
      else keptBreak = true
    }
    // A break that stays needs no blank in place of it.
    if (keptBreak && !e.insert.trim()) continue
    insertPassageText(tr, at, e.insert, isSingleParagraph)
  }
  return tr.mapping.slice(startSteps).map(to)
}
