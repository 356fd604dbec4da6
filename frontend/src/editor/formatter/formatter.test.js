import { describe, expect, it } from 'vitest'
import { formatFiction } from './fictionFormatter.js'
import { compactWhitespace, simplifyAndCompact, simplifyHtml } from './simplifyHtml.js'

const fmt = (html, align = 'center', settings = null) => formatFiction(html, align, settings)

describe('fiction formatter steps', () => {
  it.each([
    ['dashes', '<p>А -- б - в</p>', '<p>А — б — в</p>', { dashes: 2 }],
    ['empty paragraphs', '<p>А</p>\n<p> </p>\n<p>Б</p>', '<p>А</p><p>Б</p>', { emptyParagraphs: 1 }],
    ['nbsp is not empty', '<p>&nbsp;</p>', '<p>&nbsp;</p>', { emptyParagraphs: 0 }],
    ['space after punctuation', '<p>Да,нет.Да 3.14 (а.) «а».«б»</p>', '<p>Да, нет. Да 3.14 (а.) «а».«б»</p>', { punctuationSpaces: 2 }],
    ['ellipsis stays whole', '<p>Ну...да?!</p>', '<p>Ну... Да?!</p>', { punctuationSpaces: 1 }],
    ['capitals', '<p>да. нет!да</p>', '<p>Да. Нет! Да</p>', { capitalizedLetters: 3, punctuationSpaces: 1 }],
    ['double capitals', '<p>ПРивет, ОК. ПРИвет ДЕло</p>', '<p>Привет, ОК. ПРИвет ДЕло</p>', { doubleCapitals: 1 }],
    ['spaces around dashes', '<p>слово- и -слово, а —б</p>', '<p>Слово — и — слово, а — б</p>', { normalizedEmdashes0: 2, normalizedEmdashes: 3 }],
    ['space before punctuation', '<p>Да , нет !</p>', '<p>Да, нет!</p>', { removedPunctuationSpaces: 2 }],
    ['quotes', '<p>Он сказал “да” и "нет."</p>', '<p>Он сказал «да» и «нет.»</p>', { replacedQuotes: 2 }],
    ['chapter heading', '<p>глава первая</p>', '<h2 style="text-align: center"><strong>Глава первая</strong></h2>', { convertedChapterHeadings: 1 }],
    ['chapter word alone', '<p>Глава</p>', '<p>Глава</p>', { convertedChapterHeadings: 0 }],
    ['five words', '<p>Глава о том как я</p>', '<p>Глава о том как я</p>', { convertedChapterHeadings: 0 }],
    ['separator', '<p> *** </p>', '<p style="text-align: center">***</p>', { centeredAsteriskSeparators: 1 }],
    ['centred separator', '<p style="text-align: center">***</p>', '<p style="text-align: center">***</p>', { centeredAsteriskSeparators: 0 }],
    ['dialogue counted', '<p>— Да.</p><p>Нет.</p><p> — Ну.</p>', '<p>— Да.</p><p>Нет.</p><p> — Ну.</p>', { lineBreaksAroundDialogue: 2 }],
  ])('%s', (_, html, expected, counts) => {
    const { content, stats } = fmt(html)
    expect(content).toBe(expected)
    expect(stats).toMatchObject(counts)
  })

  it('leaves links, images and marks alone', () => {
    const html =
      '<p>смотри <a href="http://x.ru/a--b" title="a - b">"ссылку" - тут</a> - да</p>' +
      '<p>"а" - <img src="a--b.png"> б</p>' +
      '<p><span style="font-size: 200%">"крупно"</span> - да</p>'
    const { content } = fmt(html)
    expect(content).toBe(
      '<p>Смотри <a href="http://x.ru/a--b" title="a - b">"ссылку" - тут</a> — да</p>' +
        '<p>"а" - <img src="a--b.png"> б</p>' +
        '<p><span style="font-size: 200%">«крупно»</span> — да</p>',
    )
  })

  it('runs only the steps that are switched on', () => {
    const html = '<p>а -- б</p><p></p><p>глава два</p><p>***</p><p>— да</p>'
    const { content, stats } = fmt(html, 'left', { useRules: false })
    expect(content).toBe('<p>а -- б</p><h2 style="text-align: left"><strong>Глава два</strong></h2><p style="text-align: center">***</p><p>— да</p>')
    expect(stats).toMatchObject({ dashes: 0, emptyParagraphs: 1, convertedChapterHeadings: 1, centeredAsteriskSeparators: 1, lineBreaksAroundDialogue: 1 })
    const some = fmt('<p>а -- б. в</p>', 'none', { rules: { spaceDashToEmDash: false, wordDashToEmDash: false } })
    expect(some.content).toBe('<p>А -- б. В</p>')
  })

  it('a second run changes nothing', () => {
    const once = fmt('<p>глава 1</p><p>***</p><p>"да" - сказал он.потом</p>').content
    const twice = fmt(once)
    expect(twice.content).toBe(once)
    expect(twice.stats.centeredAsteriskSeparators).toBe(0)
  })
})

describe('simplifier', () => {
  it.each([
    ['loose text', ' привет ', '<p>привет</p>'],
    ['blocks', '<div>a <span>b</span></div><section><p>c</p></section>', '<p>a b</p><p>c</p>'],
    ['inline kept', '<p>a <b>b</b> <i>c</i> <a href="h" target="_blank" class="x">d</a> e.</p>', '<p>a <b>b</b> <i>c</i> <a href="h" target="_blank">d</a> e.</p>'],
    ['alignment kept', '<p style="text-align: right; color: red">a</p>', '<p style="text-align: right">a</p>'],
    ['short bold becomes heading', '<p><b>Заголовок</b></p>', '<h2><b>Заголовок</b></h2>'],
    ['big bold is h1', '<p style="font-size: 28px"><b>Большой</b></p>', '<h1><b>Большой</b></h1>'],
    ['bold sentence stays', '<p><b>Это предложение.</b></p>', '<p><b>Это предложение.</b></p>'],
    ['list runs together', '<ul><li>a</li><li>b</li></ul>', '<ul>ab</ul>'],
    ['empty dropped', '<p> </p><div><span></span></div>', ''],
    ['image kept', '<p>x<img src="a.png" width="10"></p>', '<p>x<img src="a.png" width="10"></p>'],
    ['style and script text dropped', '<style>p{}</style><p>a<script>b()</script></p>', '<p>a</p>'],
  ])('%s', (_, html, expected) => {
    expect(simplifyAndCompact(html)).toBe(expected)
  })

  it.each([
    '<img src="x" onerror="alert(1)">',
    '<p><img src="javascript:alert(1)" onload="alert(2)">t</p>',
    '<p><a href="javascript:alert(1)" onclick="alert(2)">x</a></p>',
    '<p><a href=" jav&#x09;ascript:alert(1)">x</a></p>',
    '<p><b onmouseover="alert(1)"><i onclick="x()">y</i></b></p>',
    '<svg onload="alert(1)"><text>t</text></svg>',
    '<iframe src="javascript:alert(1)"></iframe><p>ok</p>',
    '<p>&lt;img src=x onerror=alert(1)&gt;</p>',
    '<details open ontoggle="alert(1)"><summary>s</summary></details>',
  ])('makes %j inert', (html) => {
    const out = simplifyAndCompact(html)
    const doc = new DOMParser().parseFromString(out, 'text/html')
    for (const el of doc.body.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        expect(attr.name).not.toMatch(/^on/i)
        expect(attr.value.replace(/\s/g, '').toLowerCase()).not.toContain('javascript:')
      }
      expect(['script', 'iframe', 'svg', 'object', 'embed']).not.toContain(el.tagName.toLowerCase())
    }
  })

  it('compacts white space', () => {
    expect(compactWhitespace('  <p>a \n  b</p>\n <p>c</p> ')).toBe('<p>a b</p><p>c</p>')
    expect(compactWhitespace('<p> <b>a</b> <i>b</i> </p>')).toBe('<p><b>a</b> <i>b</i></p>')
    expect(simplifyHtml('<p>a&nbsp; b</p>')).toBe('<p>a&nbsp; b</p>')
  })
})
