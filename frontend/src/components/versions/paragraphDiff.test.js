import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import VersionDiffView from './VersionDiffView.vue'
import { hunkRows, paragraphsOfLine, wordChanges } from './paragraphDiff.js'

const ctx = (text) => ({ op: 'context', text })
const del = (text) => ({ op: 'del', text })
const add = (text) => ({ op: 'add', text })
const hunk = (...lines) => ({ oldStart: 1, oldLines: 1, newStart: 1, newLines: 1, lines })
const kinds = (rows) => rows.map((r) => r.kind).join(' ')

// A chapter as the editor writes it now: a paragraph to a line.
const chapter = (n, edit = {}) => Array.from({ length: n }, (_, i) => edit[i] ?? `<p>Абзац ${i + 1}: <em>текст</em> главы.</p>`)

// What the server sends for two texts that differ in lines [from, to): three
// lines of context on each side, as its line comparison does.
function serverHunk(oldLines, newLines, from, to) {
  const lines = [
    ...oldLines.slice(Math.max(0, from - 3), from).map(ctx),
    ...oldLines.slice(from, to).map(del),
    ...newLines.slice(from, newLines.length - (oldLines.length - to)).map(add),
    ...oldLines.slice(to, to + 3).map(ctx),
  ]
  return hunk(...lines)
}

describe('paragraph comparison', () => {
  it('shows a changed paragraph with its formatting and its changed words marked', () => {
    const rows = hunkRows(
      hunk(ctx('<p>До.</p>'), del('<p>Он <strong>шёл</strong> домой.</p>'), add('<p>Он <strong>шёл</strong> в город.</p>'), ctx('<p>После.</p>')),
      true,
    )
    expect(kinds(rows)).toBe('context change context')
    const change = rows[1]
    expect(change.old).toBe('<p>Он <strong>шёл</strong> <span class="pd-removed">домой</span>.</p>')
    expect(change.new).toBe('<p>Он <strong>шёл</strong> <span class="pd-added">в город</span>.</p>')
    expect(change.formatOnly).toBe(false)
    expect(rows[0].body).toBe('<p>До.</p>')
  })

  it('tells a change of formatting alone', () => {
    const [row] = hunkRows(hunk(del('<p>Один два</p>'), add('<p>Один <em>два</em></p>')), true)
    expect(row.formatOnly).toBe(true)
    expect(row.new).toBe('<p>Один <em>два</em></p>')
  })

  it('pairs each changed paragraph with its own, and shows new and removed ones alone', () => {
    const rows = hunkRows(
      hunk(
        del('<p>Первый абзац был длинным и спокойным.</p>'),
        del('<p>Второй абзац шёл следом за первым.</p>'),
        del('<p>Совсем другой текст, которого больше нет.</p>'),
        add('<p>Первый абзац был коротким и спокойным.</p>'),
        add('<p>Вставка из ничего.</p>'),
        add('<p>Второй абзац шёл сразу за первым.</p>'),
      ),
      true,
    )
    expect(rows.map((r) => [r.old != null, r.new != null])).toEqual([
      [true, true],
      [false, true],
      [true, true],
      [true, false],
    ])
    expect(rows[0].old).toContain('<span class="pd-removed">длинным</span>')
    expect(rows[2].new).toContain('<span class="pd-added">сразу</span>')
    expect(rows[1].new).not.toContain('pd-added')
  })

  it('finds the one changed paragraph when an old one-line chapter meets a paragraph-a-line one', () => {
    const before = chapter(200)
    const after = chapter(200, { 99: '<p>Абзац 100: <em>текст</em> другой главы.</p>' })
    const rows = hunkRows(hunk(del(before.join('')), ...after.map(add)), true)
    expect(kinds(rows)).toBe('gap context context context change context context context gap')
    expect(rows.filter((r) => r.kind === 'gap').map((r) => r.count)).toEqual([96, 97])
    expect(rows[4].old).toBe('<p>Абзац 100: <em>текст</em> главы.</p>')
    expect(rows[4].new).toBe('<p>Абзац 100: <em>текст</em> <span class="pd-added">другой</span> главы.</p>')
  })

  it('keeps markup out of sight: no attributes, scripts or images, links as text', () => {
    const [row] = hunkRows(
      hunk(
        add(
          '<p onclick="steal()" style="color:red">а<script>alert(1)</script><img src="http://example.invalid/x.png" onerror="x()">' +
            '<a href="javascript:alert(1)">ссылка</a> &lt;b&gt;</p>',
        ),
      ),
      true,
    )
    expect(row.new).toBe('<p>а<span class="pd-image">[изображение]</span><span class="pd-link">ссылка</span> &lt;b&gt;</p>')
  })

  it.each([
    ['a markdown line', 'глава.md', '**Он** <b>шёл</b>', ['text']],
    ['an opening tag alone', 'стр.html', '<div class="chapter">', ['text']],
    ['text around elements', 'стр.html', 'текст <b>жирный</b>', ['text']],
    ['an empty paragraph', 'глава.html', '<p></p>', ['html']],
    ['two blocks', 'глава.html', '<h2>Глава</h2><p>Текст</p>', ['html', 'html']],
  ])('reads %s as %j', (_, path, line, want) => {
    const html = /\.html$/.test(path)
    expect(paragraphsOfLine(line, html).map((p) => (p.html ? 'html' : 'text'))).toEqual(want)
  })

  it('marks words, not letters, and shows text lines escaped', () => {
    const w = wordChanges('Он сказал тихо.', 'Она сказала тихо.')
    expect(w.removed).toEqual([[0, 9]])
    expect(w.added).toEqual([[0, 11]])
    const [row] = hunkRows(hunk(del('a <b> c'), add('a <b> d')), false)
    expect(row.old).toBe('a &lt;b&gt; <span class="pd-removed">c</span>')
  })
})

describe('VersionDiffView', () => {
  // Files without an extension are what «Новый файл» and a new book's
  // «Описание» create: the editor's HTML as well.
  it.each(['Книга/глава.html', 'Книга/Описание', 'Книга/v1.2/черновик'])('shows one edited sentence of a 200-paragraph %s as one changed paragraph, without tags', (path) => {
    const before = chapter(200)
    const after = chapter(200, { 120: '<p>Абзац 121: <em>текст</em> главы, теперь иначе.</p>' })
    const fileDiff = { path, status: 'modified', added: 1, deleted: 1, hunks: [serverHunk(before, after, 120, 121)] }
    const wrapper = mount(VersionDiffView, { props: { fileDiff } })
    const changes = wrapper.findAll('[data-test="diff-change"]')
    expect(changes).toHaveLength(1)
    expect(changes[0].find('[data-op="del"] em').text()).toBe('текст')
    expect(changes[0].find('[data-op="add"] .pd-added').text()).toBe(', теперь иначе')
    expect(changes[0].find('[data-op="del"] .pd-removed').exists()).toBe(false)
    expect(wrapper.findAll('[data-op="context"]')).toHaveLength(6)
    expect(wrapper.text()).not.toMatch(/<\/?(p|em)>/)
  })

  it.each(['Книга/заметки.txt', 'Книга/.build'])('shows the lines of %s as they are', (path) => {
    const fileDiff = { path, status: 'modified', added: 1, deleted: 1, hunks: [hunk(del('<p>Было</p>'), add('<p>Стало</p>'))] }
    const wrapper = mount(VersionDiffView, { props: { fileDiff } })
    expect(wrapper.find('[data-op="del"] .pd-body').text()).toBe('<p>Было</p>')
  })
})
