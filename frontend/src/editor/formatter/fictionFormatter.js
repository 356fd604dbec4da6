// Applies the typography of Russian prose to a whole document at once (for
// text typed or pasted without the typing rules), turns chapter lines into
// headings, centres scene separators and counts what it changed.
//
// It works on the editor's HTML as text, paragraph by paragraph. Inside a
// paragraph every tag and every link is hidden behind one private-use
// character while a step runs, so a step only ever changes text: attributes,
// marks and whole links come out as they went in.

export function emptyStats() {
  return {
    dashes: 0,
    emptyParagraphs: 0,
    punctuationSpaces: 0,
    capitalizedLetters: 0,
    doubleCapitals: 0,
    normalizedEmdashes: 0,
    normalizedEmdashes0: 0,
    removedPunctuationSpaces: 0,
    convertedChapterHeadings: 0,
    centeredAsteriskSeparators: 0,
    replacedQuotes: 0,
    lineBreaksAroundDialogue: 0,
  }
}

const L = 'A-Za-z\u0400-\u04FF'
const LOWER = /[a-zа-яё]/
const UPPER = /[A-ZА-ЯЁ]/
const DASH = '\u2014'

// With no settings every step is on; useRules false turns every switchable
// step off; otherwise a step is on unless all its keys map to false.
function stepOn(settings, ...keys) {
  if (!settings) return true
  if (settings.useRules === false) return false
  const rules = settings.rules || {}
  return keys.some((k) => rules[k] !== false)
}

const PARA = /<p(\s[^>]*)?>([^\n]*?)<\/p>/gi

function decode(s) {
  return s
    .replace(/&nbsp;/g, '\u00a0')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&#x([0-9a-f]+);/gi, (_, n) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&amp;/g, '&')
}
const encode = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;')

// Hides links and tags of a paragraph's content; gives the text to work on
// and the way back.
function mask(content) {
  // Mask characters are private-use characters the paragraph does not hold
  // (text pasted from old word processors does use some of them).
  const used = new Set(content.match(/[\ue000-\uf8ff]/g) ?? [])
  const hidden = new Map()
  let next = 0xe000
  const put = (html) => {
    while (used.has(String.fromCharCode(next))) next++
    const c = String.fromCharCode(next++)
    hidden.set(c, html)
    return c
  }
  let text = content.replace(/<a\b[^>]*>[\s\S]*?<\/a>/gi, put)
  text = text.replace(/<[^>]*>/g, put)
  text = decode(text)
  const unmask = (t) => encode(t).replace(/[\ue000-\uf8ff]/g, (c) => hidden.get(c) ?? c)
  return { text, unmask }
}

const MASKED = '\\ue000-\\uf8ff'

// Runs `step` over the text of every paragraph without an image.
function paragraphWise(html, step) {
  return html.replace(PARA, (all, attrs = '', content) => {
    if (/<img\b/i.test(content)) return all
    const { text, unmask } = mask(content)
    const changed = step(text)
    return changed === text ? all : `<p${attrs}>${unmask(changed)}</p>`
  })
}

function replaceCounting(text, re, fn, count) {
  return text.replace(re, (...m) => {
    const r = typeof fn === 'function' ? fn(...m) : fn.replace(/\$(\d)/g, (_, n) => m[Number(n)] ?? '')
    if (r !== m[0]) count()
    return r
  })
}

function sentenceStart(before) {
  const last = Math.max(before.lastIndexOf('.'), before.lastIndexOf('!'), before.lastIndexOf('?'))
  return before === '' || last < 0 || before.slice(last + 1).trim() === ''
}

function fixWord(word) {
  if (word.length <= 2) return word
  const caps = [...word].filter((c) => UPPER.test(c)).length
  if (caps !== 2) return word
  for (let i = 0; i + 1 < word.length; i++) {
    if (UPPER.test(word[i]) && UPPER.test(word[i + 1])) {
      return word.slice(0, i + 1) + word[i + 1].toLowerCase() + word.slice(i + 2)
    }
  }
  return word
}

const stripTags = (s) => decode(s.replace(/<[^>]*>/g, ''))

export function formatFiction(html, chapterAlign = 'center', settings = null) {
  const stats = emptyStats()
  const inc = (key) => () => {
    stats[key]++
  }
  let out = String(html ?? '')

  // 1. Dashes.
  if (stepOn(settings, 'spaceDashToEmDash', 'wordDashToEmDash')) {
    out = paragraphWise(out, (t) => {
      t = replaceCounting(t, /--/g, DASH, inc('dashes'))
      return replaceCounting(t, /(^|\s)-(?=\s)/g, (_, pre) => pre + DASH, inc('dashes'))
    })
  }

  // 2. Empty paragraphs.
  out = out.replace(/<p(\s[^>]*)?>\s*<\/p>/gi, () => {
    stats.emptyParagraphs++
    return ''
  })
  out = out.replace(/<\/p>\s+<p(?=[\s>])/gi, '</p><p')

  // 3. A space after punctuation. Runs of marks ("...", "?!") stay together.
  if (stepOn(settings, 'spaceAfterPunct')) {
    const re = new RegExp(`([.!?:;,])(?=[^\\s\\d)<"«.!?:;,${MASKED}])`, 'g')
    out = paragraphWise(out, (t) => replaceCounting(t, re, '$1 ', inc('punctuationSpaces')))
  }

  // 4. Capitals at the start of paragraphs and sentences.
  if (stepOn(settings, 'autoCapitalizeParagraph', 'capitalizeAfterSentenceEnd')) {
    out = paragraphWise(out, (t) => {
      if (LOWER.test(t[0] ?? '')) {
        t = t[0].toUpperCase() + t.slice(1)
        stats.capitalizedLetters++
      }
      return replaceCounting(t, /([.!?]\s*)([a-zа-яё])/g, (_, p, c) => p + c.toUpperCase(), inc('capitalizedLetters'))
    })
  }

  // 5. Double capitals at the start of a sentence.
  if (stepOn(settings, 'fixDoubleCapitalsSpace', 'fixDoubleCapitalsPunct')) {
    const word = new RegExp(`(?<![${L}])[${L}]+(?![${L}])`, 'g')
    out = paragraphWise(out, (t) =>
      t.replace(word, (w, at) => {
        if (!sentenceStart(t.slice(0, at))) return w
        const fixed = fixWord(w)
        if (fixed !== w) stats.doubleCapitals++
        return fixed
      }),
    )
  }

  // 6. Spaces around dashes, for hyphens first and then for long dashes.
  if (stepOn(settings, 'spaceDashToEmDash', 'wordDashToEmDash', 'emDashAtParagraphStart')) {
    const pass = (t, dash, key) => {
      t = replaceCounting(t, new RegExp(`([${L}0-9])${dash}(?=\\s)`, 'g'), (_, c) => `${c} ${DASH}`, inc(key))
      return replaceCounting(t, new RegExp(`(\\s)${dash}(?=[${L}0-9])`, 'g'), (_, s) => `${s}${DASH} `, inc(key))
    }
    out = paragraphWise(out, (t) => pass(pass(t, '-', 'normalizedEmdashes0'), DASH, 'normalizedEmdashes'))
    stats.normalizedEmdashes += stats.normalizedEmdashes0
  }

  // 7. No space before punctuation.
  if (stepOn(settings, 'removeSpaceBeforePunct')) {
    out = paragraphWise(out, (t) => replaceCounting(t, /\s+([.!?,:;])/g, '$1', inc('removedPunctuationSpaces')))
  }

  // 8. Guillemets for straight and curly double quotes.
  if (stepOn(settings, 'openingQuotes', 'closingQuotes')) {
    out = paragraphWise(out, (t) => {
      t = t.replace(/[\u201C\u201D]/g, '"')
      return replaceCounting(t, /"([^"]*?)"/g, (_, inner) => `«${inner}»`, inc('replacedQuotes'))
    })
  }

  // 9. Chapter headings.
  if (chapterAlign !== 'none') {
    out = out.replace(PARA, (all, attrs, content) => {
      if (/<img\b/i.test(content)) return all
      const text = stripTags(content).trim()
      const words = text.split(/\s+/).filter(Boolean).length
      if (!/^(глава|часть|сценка)(\s|$)/i.test(text) || words < 2 || words > 4) return all
      stats.convertedChapterHeadings++
      const inner = content.replace(/^((?:\s*<[^>]*>)*\s*)(\S)/, (_, tags, c) => tags + c.toUpperCase())
      return `<h2 style="text-align: ${chapterAlign}"><strong>${inner}</strong></h2>`
    })
  }

  // 10. Scene separators.
  out = out.replace(PARA, (all, attrs = '', content) => {
    if (/<img\b/i.test(content)) return all
    if (!/^\*{1,3}$/.test(stripTags(content).replace(/\s+/g, ''))) return all
    if (/text-align:\s*center/i.test(attrs)) return all
    stats.centeredAsteriskSeparators++
    const tight = content.replace(/(^|>)([^<]*)/g, (_, gt, text) => gt + text.replace(/\s+|&nbsp;/g, ''))
    return `<p style="text-align: center">${tight}</p>`
  })

  // 11. Dialogue paragraphs are only counted.
  for (const m of out.matchAll(PARA)) {
    if (new RegExp(`^\\s*(${DASH}|&mdash;)`).test(m[2])) stats.lineBreaksAroundDialogue++
  }

  return { content: out, stats }
}
