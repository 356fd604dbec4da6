// What the comparison view shows of a file's hunks. The editor writes a
// document with one top-level block to a line, so a changed line is a
// changed paragraph: it is shown as the writer reads it (its formatting
// kept, its tags out of the way), and where both sides have the paragraph
// the words that changed are marked. A document written before, as one
// line, is split into its blocks here, so that its first comparison with a
// newer version shows the paragraphs that changed rather than the whole
// chapter. Other text files are shown line by line, with changed words
// marked the same way.
import diff from 'fast-diff'
import { isEditorHtmlPath } from '../../utils/documentKind.js'

// Equal paragraphs kept around a change, as the server keeps lines.
const CONTEXT = 3
// Two paragraphs count as one changed paragraph when at least this share of
// their text is common.
const SAME_PARAGRAPH = 0.4
// Above this many candidate pairs, removed and added paragraphs are paired
// only in order and only when there are as many of each (every pair costs
// a comparison of words).
const MAX_PAIRINGS = 400

export const IMAGE_PLACEHOLDER = '[изображение]'
export const PARAGRAPH_WORDS = ['абзац', 'абзаца', 'абзацев']

// Files without an extension hold the editor's HTML too.
export const isHtmlPath = isEditorHtmlPath

// ---- paragraphs of a line ------------------------------------------------

// Elements whose content is never shown; everything else not listed below
// is shown by its content alone.
const DROPPED = new Set([
  'script', 'style', 'template', 'iframe', 'object', 'embed', 'noscript', 'svg', 'math',
  'head', 'title', 'meta', 'link', 'textarea', 'select', 'button', 'input', 'video', 'audio',
])
const KEPT = {
  p: 'p', h1: 'h1', h2: 'h2', h3: 'h3', h4: 'h4', h5: 'h5', h6: 'h6',
  strong: 'strong', b: 'strong', em: 'em', i: 'em', s: 's', strike: 's', del: 's', u: 'u',
  code: 'code', pre: 'pre', blockquote: 'blockquote', ul: 'ul', ol: 'ol', li: 'li', sub: 'sub', sup: 'sup',
}
// Blocks inside a paragraph-like element: their texts are kept apart in the
// text the words are compared on.
const INNER_BLOCKS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'pre', 'blockquote', 'div'])
const EMPTY_ALLOWED = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'img'])

// One document without a window for every line: nothing parsed into it
// runs a script or loads an image. Each line replaces the last one's nodes,
// so what is read from them is read before the next line is parsed.
let scratch = null
function parseFragment(html) {
  scratch ??= document.implementation.createHTMLDocument('')
  scratch.body.innerHTML = html
  return scratch.body
}

const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')

// A block as pieces: markup to show (`html`) and text (`text`, which the
// words are compared on and marks are laid over). Only the elements listed
// above reach the page, and none with an attribute.
function piecesOf(node, out = []) {
  if (node.nodeType === 3) {
    out.push({ text: node.data })
    return out
  }
  if (node.nodeType !== 1) return out
  const tag = node.tagName.toLowerCase()
  if (DROPPED.has(tag)) return out
  if (tag === 'br') {
    out.push({ text: '\n', html: '<br>' })
    return out
  }
  if (tag === 'hr') {
    out.push({ html: '<hr>' })
    return out
  }
  if (tag === 'img') {
    out.push({ html: `<span class="pd-image">${IMAGE_PLACEHOLDER}</span>` })
    return out
  }
  const kept = KEPT[tag] ?? (tag === 'a' ? 'a' : null)
  if (kept) out.push({ html: kept === 'a' ? '<span class="pd-link">' : `<${kept}>` })
  for (const child of node.childNodes) piecesOf(child, out)
  if (kept) out.push({ html: kept === 'a' ? '</span>' : `</${kept}>` })
  // Texts of two blocks do not run into one word.
  if (INNER_BLOCKS.has(tag)) out.push({ text: '\n', html: '' })
  return out
}

function paragraphOf(element) {
  const pieces = piecesOf(element)
  return { key: element.outerHTML, html: true, pieces, text: pieces.map((p) => p.text ?? '').join('') }
}

const lineItem = (line) => ({ key: `\u0000${line}`, html: false, pieces: [{ text: line }], text: line })

// The paragraphs of one line of an HTML document: its top-level elements,
// when the line is made of whole elements; otherwise the line itself, shown
// as text (hand-written HTML that spreads an element over lines).
export function paragraphsOfLine(line, html) {
  if (!html) return [lineItem(line)]
  const t = line.trim()
  if (!t.startsWith('<') || !t.endsWith('>')) return [lineItem(line)]
  const items = []
  for (const node of parseFragment(line).childNodes) {
    if (node.nodeType === 3) {
      if (node.data.trim()) return [lineItem(line)]
      continue
    }
    if (node.nodeType !== 1) continue
    const item = paragraphOf(node)
    const tag = node.tagName.toLowerCase()
    // An opening tag alone (`<div class="x">`) would show as nothing.
    if (!item.text.trim() && !EMPTY_ALLOWED.has(tag) && !node.querySelector('img, hr')) return [lineItem(line)]
    items.push(item)
  }
  return items.length ? items : [lineItem(line)]
}

// ---- matching ------------------------------------------------------------

// Diffs two lists by their keys, through fast-diff over one character per
// distinct key. Gives [op, items] runs with op -1, 0 or 1.
function diffLists(a, b, keyOf) {
  const codes = new Map()
  const code = (key) => {
    let c = codes.get(key)
    if (c === undefined) {
      let n = 0x100 + codes.size
      if (n >= 0xd800) n += 0x800 // past the surrogates
      c = String.fromCharCode(n)
      codes.set(key, c)
    }
    return c
  }
  const sa = a.map((x) => code(keyOf(x))).join('')
  const sb = b.map((x) => code(keyOf(x))).join('')
  const runs = []
  let i = 0
  let j = 0
  for (const [op, s] of diff(sa, sb)) {
    if (op === diff.INSERT) {
      runs.push([op, b.slice(j, j + s.length)])
      j += s.length
    } else {
      runs.push([op, a.slice(i, i + s.length)])
      i += s.length
      if (op === diff.EQUAL) j += s.length
    }
  }
  return runs
}

const TOKEN = /[\p{L}\p{N}]+(?:[-'’][\p{L}\p{N}]+)*|\s+|[^\p{L}\p{N}\s]/gu

// Ranges [from, to) of `text` with the blanks at their edges left out, and
// two ranges with only blanks between them joined: "Он сказал" is one mark.
function tidyRanges(text, ranges) {
  const out = []
  for (let [from, to] of ranges) {
    while (from < to && /\s/.test(text[from])) from++
    while (to > from && /\s/.test(text[to - 1])) to--
    if (from === to) continue
    const last = out[out.length - 1]
    if (last && !text.slice(last[1], from).trim()) last[1] = to
    else out.push([from, to])
  }
  return out
}

// The changed words of two texts: character ranges [from, to) on each side,
// and the share of text they have in common.
export function wordChanges(oldText, newText) {
  const a = oldText.match(TOKEN) ?? []
  const b = newText.match(TOKEN) ?? []
  const removed = []
  const added = []
  let common = 0
  let at = 0
  let bt = 0
  for (const [op, tokens] of diffLists(a, b, (t) => t)) {
    const len = tokens.reduce((n, t) => n + t.length, 0)
    if (op === diff.EQUAL) {
      common += len
      at += len
      bt += len
    } else if (op === diff.DELETE) {
      removed.push([at, at + len])
      at += len
    } else {
      added.push([bt, bt + len])
      bt += len
    }
  }
  const total = oldText.length + newText.length
  return {
    removed: tidyRanges(oldText, removed),
    added: tidyRanges(newText, added),
    similarity: total ? (2 * common) / total : 1,
  }
}

// Pairs the removed and added paragraphs of one place in the order they
// stand, each removed one with the added one most like it. Gives the
// changes in reading order: { old, new, words } with either side absent.
function pairParagraphs(removed, added) {
  const n = removed.length
  const m = added.length
  if (!n || !m || (n * m > MAX_PAIRINGS && n !== m)) {
    return [...removed.map((p) => ({ old: p })), ...added.map((p) => ({ new: p }))]
  }
  if (n * m > MAX_PAIRINGS) {
    return removed.flatMap((p, k) => {
      const w = wordChanges(p.text, added[k].text)
      return w.similarity >= SAME_PARAGRAPH ? [{ old: p, new: added[k], words: w }] : [{ old: p }, { new: added[k] }]
    })
  }
  const words = []
  const best = Array.from({ length: n + 1 }, () => new Float64Array(m + 1))
  for (let i = 1; i <= n; i++) {
    words[i - 1] = []
    for (let j = 1; j <= m; j++) {
      const w = wordChanges(removed[i - 1].text, added[j - 1].text)
      words[i - 1][j - 1] = w
      const pair = w.similarity >= SAME_PARAGRAPH ? best[i - 1][j - 1] + w.similarity : -1
      best[i][j] = Math.max(best[i - 1][j], best[i][j - 1], pair)
    }
  }
  const out = []
  let i = n
  let j = m
  while (i > 0 || j > 0) {
    const w = i > 0 && j > 0 ? words[i - 1][j - 1] : null
    if (w && w.similarity >= SAME_PARAGRAPH && best[i][j] === best[i - 1][j - 1] + w.similarity) {
      out.push({ old: removed[--i], new: added[--j], words: w })
    } else if (j > 0 && (i === 0 || best[i][j - 1] >= best[i - 1][j])) {
      out.push({ new: added[--j] })
    } else {
      out.push({ old: removed[--i] })
    }
  }
  return out.reverse()
}

// ---- rows ----------------------------------------------------------------

// A paragraph as markup, with the ranges of its text wrapped in marks.
export function renderParagraph(item, ranges = [], cls = '') {
  let html = ''
  let at = 0
  let r = 0
  for (const piece of item.pieces) {
    const text = piece.text ?? ''
    if (piece.html !== undefined) {
      html += piece.html
      at += text.length
      continue
    }
    let pos = 0
    while (pos < text.length) {
      while (r < ranges.length && ranges[r][1] <= at + pos) r++
      const range = ranges[r]
      const inside = range && range[0] <= at + pos
      const end = inside ? Math.min(text.length, range[1] - at) : Math.min(text.length, range ? range[0] - at : text.length)
      const part = escapeHtml(text.slice(pos, end))
      html += inside ? `<span class="${cls}">${part}</span>` : part
      pos = end
    }
    at += text.length
  }
  return html
}

const contextRow = (item) => ({ kind: 'context', rich: item.html, body: renderParagraph(item) })

// Equal paragraphs found inside a place: at most CONTEXT after a change
// before them and CONTEXT before a change after them, the rest counted in a
// gap row.
function pushEqual(rows, items, afterChange, beforeChange) {
  const head = afterChange ? CONTEXT : 0
  const tail = beforeChange ? CONTEXT : 0
  if (items.length <= head + tail) {
    for (const item of items) rows.push(contextRow(item))
    return
  }
  for (const item of items.slice(0, head)) rows.push(contextRow(item))
  rows.push({ kind: 'gap', count: items.length - head - tail })
  for (const item of items.slice(items.length - tail)) rows.push(contextRow(item))
}

function pushChanges(rows, removed, added) {
  for (const change of pairParagraphs(removed, added)) {
    const words = change.words
    rows.push({
      kind: 'change',
      rich: (change.old ?? change.new).html,
      old: change.old && renderParagraph(change.old, words?.removed, 'pd-removed'),
      new: change.new && renderParagraph(change.new, words?.added, 'pd-added'),
      // Both sides have the paragraph and its words are the same: only its
      // formatting changed.
      formatOnly: !!words && !words.removed.length && !words.added.length,
    })
  }
}

// One place where the texts differ: its removed and added lines, split into
// paragraphs and matched again, so that a paragraph both sides still have
// (a document written as one line compared with one written a paragraph to
// a line) shows as unchanged.
function pushPlace(rows, delLines, addLines, html) {
  const removed = delLines.flatMap((l) => paragraphsOfLine(l, html))
  const added = addLines.flatMap((l) => paragraphsOfLine(l, html))
  const runs = html ? diffLists(removed, added, (p) => p.key) : [[diff.DELETE, removed], [diff.INSERT, added]]
  let gone = []
  let come = []
  runs.forEach(([op, items], k) => {
    if (op === diff.DELETE) gone = gone.concat(items)
    else if (op === diff.INSERT) come = come.concat(items)
    else {
      pushChanges(rows, gone, come)
      gone = []
      come = []
      pushEqual(rows, items, k > 0, k < runs.length - 1)
    }
  })
  pushChanges(rows, gone, come)
}

// The rows of one hunk: 'context' (a paragraph both sides have), 'change'
// (one changed paragraph: `old` and/or `new` markup) and 'gap' (`count`
// unchanged paragraphs left out).
export function hunkRows(hunk, html) {
  const rows = []
  const lines = hunk?.lines ?? []
  let i = 0
  while (i < lines.length) {
    if (lines[i].op !== 'add' && lines[i].op !== 'del') {
      for (const item of paragraphsOfLine(lines[i].text, html)) rows.push(contextRow(item))
      i++
      continue
    }
    const del = []
    const add = []
    while (i < lines.length && (lines[i].op === 'add' || lines[i].op === 'del')) {
      ;(lines[i].op === 'del' ? del : add).push(lines[i].text)
      i++
    }
    pushPlace(rows, del, add, html)
  }
  return rows
}
