import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import StarterKit from '@tiptap/starter-kit'
import Link from '@tiptap/extension-link'
import { looksLikeHtml, markdownToHtml } from './reader.js'
import { editorHtmlToMarkdown, pageHtmlToMarkdown } from './writer.js'
import { escapeInline } from './inline.js'
import { ResizableImage } from '../extensions/resizableImage.js'
import { HorizontalRule } from '../extensions/horizontalRule.js'

describe('reader', () => {
  it.each([
    ['# Заголовок\n\nТекст', '<h1>Заголовок</h1>\n\n<p>Текст</p>'],
    ['###### шесть', '<h6>шесть</h6>'],
    ['---\ntitle: Книга\n---\n\nТекст', '<p>Текст</p>'],
    ['---\nпросто проза\n---', '<hr />'.length ? '<p>--- просто проза ---</p>' : ''],
    ['<p>уже HTML</p>', '<p>уже HTML</p>'],
    ['a\r\nb\rc', '<p>a b c</p>'],
    ['- a\n  - b', '<ul><li>a<ul><li>b</li></ul></li></ul>'],
    ['1. раз\n- два', '<ol><li>раз</li></ol><ul><li>два</li></ul>'],
    ['- a\n  ещё', '<ul><li>a<p>ещё</p></li></ul>'],
    ['> a\n> b', '<blockquote><p>a\nb</p></blockquote>'],
    ['```\nx < y\n\n\nz\n```', '<pre><code>x &lt; y\n\n\nz</code></pre>'],
    ['текст\n```\nкод\n```\nещё', '<p>текст</p>\n\n<pre><code>код</code></pre>\n\n<p>ещё</p>'],
    ['до ![кот](a/кот.png) после', '<p>до</p><img src="a/кот.png" alt="кот" /><p>после</p>'],
    ['`*код*` и ***оба***', '<p><code>*код*</code> и <strong><em>оба</em></strong></p>'],
    ['__жирный__ _курсив_ ~~нет~~', '<p><strong>жирный</strong> <em>курсив</em> <s>нет</s></p>'],
    ['[a_b_c](http://x/y_z_w)', '<p><a href="http://x/y_z_w">a<em>b</em>c</a></p>'.replace('a<em>b</em>c', 'a_b_c')],
    ['[вики](https://ru.wikipedia.org/wiki/Кот_(значения))', '<p><a href="https://ru.wikipedia.org/wiki/Кот_(значения)">вики</a></p>'],
    ['\\# не заголовок', '<p># не заголовок</p>'],
    ['\\- не список', '<p>- не список</p>'],
    ['a < b > c & d &mdash;', '<p>a &lt; b &gt; c &amp; d &mdash;</p>'],
    ['* * *', '<hr data-marker="* * *" />'],
  ])('%j', (md, html) => {
    expect(markdownToHtml(md)).toBe(html)
  })

  it('makes foreign markup inert text and drops image handlers', () => {
    const html = markdownToHtml('x <script>alert(1)</script>\n\n<img src="a.png" onerror="alert(1)" width="50%">')
    expect(html).toBe('<p>x &lt;script&gt;alert(1)&lt;/script&gt;</p>\n\n<img src="a.png" width="50%" />')
  })

  it.each([
    ['<p>x</p>', true],
    ['  \n<H2 class="a">x</H2>', true],
    ['<hr/>', false],
    ['<span>x</span>', false],
    ['# x', false],
  ])('looksLikeHtml(%j) = %s', (text, expected) => {
    expect(looksLikeHtml(text)).toBe(expected)
  })
})

describe('writers', () => {
  it.each([
    ['<h2>Глава</h2><p>Текст</p>', '## Глава\n\nТекст', '## Глава\n\nТекст'],
    ['<p>a</p><p></p><p>b</p>', 'a\n\n&nbsp;\n\nb', 'a\n\nb'],
    ['<pre><code>x\n</code></pre>', '```\nx\n```', '```\nx\n\n```'],
    ['<blockquote><p>a</p><p>b</p></blockquote>', '> a\n>\n> b', '> a\n> \n> b\n> \n>'],
    ['<ul><li><p>a</p><ul><li><p>b</p></li></ul></li><li><p>c</p></li></ul>', '- a\n  - b\n- c', '- a\n- b\n- c'],
    ['<ol><li><p>a</p><p>b</p></li><li><p>c</p></li></ol>', '1. a\n   b\n2. c', '1. a\n2. b\n3. c'],
    ['<p><strong>ж</strong> <em>к</em> <s>з</s> <code>a*b</code> <a href="u">л</a></p>', '**ж** *к* ~~з~~ `a*b` [л](u)', '**ж** *к* ~~з~~ `a*b` [л](u)'],
    ['<img src="a.png" alt="a" style="text-align: center">', '![a](a.png)', '![a](a.png)'],
    ['<img src="a.png" alt="a" width="50%">', '<img src="a.png" alt="a" width="50%" />', '<img src="a.png" alt="a" width="50%" />'],
    ['<img src="a.png" data-align="left">', '<img src="a.png" data-align="left" style="text-align: left" />', '<img src="a.png" data-align="left" style="text-align: left" />'],
    ['<hr>', '---', '---'],
    ['<p><a href="a (b">x</a></p>', '[x](a%20%28b)', '[x](a%20%28b)'],
  ])('%j', (html, editorMd, pageMd) => {
    expect(editorHtmlToMarkdown(html)).toBe(editorMd)
    expect(pageHtmlToMarkdown(html)).toBe(pageMd)
  })

  it.each([
    ['snake_case_name', 'snake_case_name'],
    ['a <b> c', 'a <b> c'],
    ['5 * 3 = 15', '5 * 3 = 15'],
    ['*не курсив*', '\\*не курсив\\*'],
    ['_тоже_', '\\_тоже\\_'],
    ['`нет`', '\\`нет\\`'],
    ['[a](b)', '\\[a](b)'],
    ['<img src=x>', '\\<img src=x>'],
    ['&amp;', '\\&amp;'],
    ['a \\* b', 'a \\\\* b'],
    ['C:\\dir\\file', 'C:\\dir\\file'],
  ])('escapes %j as %j', (text, md) => {
    expect(escapeInline(text)).toBe(md)
    expect(markdownToHtml(md)).toBe(`<p>${text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')}</p>`)
  })
})

// The real road: markdown is read, the editor parses it into its schema, its
// HTML is written back. Text must survive both ways.
let editor
afterEach(() => editor?.destroy())

function throughEditor(md) {
  editor = new Editor({
    extensions: [StarterKit.configure({ horizontalRule: false }), Link.configure({ openOnClick: false }), ResizableImage, HorizontalRule],
    content: markdownToHtml(md),
  })
  return editorHtmlToMarkdown(editor.getHTML())
}

const CORPUS = [
  `# Глава первая

Утро было ясным, и снег скрипел под ногами.

— Я ждал тебя, — сказал он, не оборачиваясь.

— *Правда?* — спросила она. — А я думала, **ты** забыл.

***

Переменная snake_case_name осталась в коде, а формула 2 * 3 * 4 — в тетради.

Он написал: a <b> c, и ещё x > y & z.`,
  `## Список покупок

- хлеб
- молоко
  - обезжиренное
  - цельное
- сыр

1. Первое
2. Второе
   с продолжением

> Цитата из книги.
>
> Второй абзац цитаты.`,
  `Ссылка на [статью](https://example.com/some_long_path/file_name_v2.html) и на [вики](https://ru.wikipedia.org/wiki/Кот_(значения)).

![Обложка](/api/files/read?path=book%2F.ch1.html%2F1700000000000-cover.png)

<img src="/api/files/read?path=a%2Fb.png" alt="схема" width="50%" />

\`\`\`js
const x = a_b * c_d // <не тег>
\`\`\`

Экранированные знаки: \\*звёздочки\\*, \\_подчёркивания\\_, \\[скобки](x) и решётка #.

\\- не список, а реплика

&nbsp;

~~зачёркнуто~~ и \`код\` и ***всё сразу***.

* * *

Конец.`,
]

describe('open then save', () => {
  it.each(CORPUS.map((md, i) => [i, md]))('leaves corpus text %i byte-identical', (_, md) => {
    expect(throughEditor(md)).toBe(md)
  })

  it.each([
    '<p>snake_case_name, a &lt;b&gt; c, *звезда*, _черта_, `кавычка`, [a](b), &amp;amp;</p>',
    '<p>- реплика</p><p>1. пункт</p><p># решётка</p><p>&gt; угол</p><p>***</p><p>```</p>',
    '<p><strong>a*</strong>*b <em>c_</em>_d</p>',
    '<ul><li><p>a</p><p>- b</p></li></ul>',
    '<p><a href="http://x/a_b_c">[x] *y*</a> <a href="http://x/(a)_b">z</a></p>',
  ])('keeps the text of %j through write and read', (html) => {
    editor = new Editor({ extensions: [StarterKit, Link], content: html })
    const before = editor.getHTML()
    const md = editorHtmlToMarkdown(before)
    editor.commands.setContent(markdownToHtml(md))
    expect(editor.getHTML()).toBe(before)
  })

  it('keeps code text through both writers', () => {
    const code = 'if (a < b && c) {\n  return "x"\n}'
    for (const write of [editorHtmlToMarkdown, pageHtmlToMarkdown]) {
      editor = new Editor({ extensions: [StarterKit], content: markdownToHtml(write(`<pre><code>${code.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</code></pre>`)) })
      expect(editor.state.doc.firstChild.textContent.replace(/\n$/, '')).toBe(code)
      editor.destroy()
    }
    editor = null
  })
})
