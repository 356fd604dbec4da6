import { describe, expect, it } from 'vitest'
import { convertHtmlToMarkdown, convertMarkdownToEditor, editorNameFor, markdownStemFor } from './convert.js'

function fakeLibrary(files) {
  const written = {}
  return {
    written,
    read: async (p) => {
      if (!(p in files)) throw new Error('404')
      return files[p]
    },
    write: async (p, t) => {
      written[p] = t
    },
    exists: async (p) => p in files,
  }
}

describe('conversion commands', () => {
  it.each([
    ['глава.md', 'глава'],
    ['a.MARKDOWN', 'a'],
    ['a.markdown.md', 'a'],
    ['a.txt', 'a.txt'],
  ])('editor name of %j is %j', (name, expected) => {
    expect(editorNameFor(name)).toBe(expected)
  })

  it('writes beside an existing file under a free name', async () => {
    const lib = fakeLibrary({ 'book/ch.md': '# Глава', 'book/ch': 'x', 'book/ch-1': 'y' })
    expect(await convertMarkdownToEditor('book/ch.md', lib)).toBe('book/ch-2')
    expect(lib.written['book/ch-2']).toBe('<h1>Глава</h1>')
  })

  it('takes the body of an HTML file without scripts and styles', async () => {
    const lib = fakeLibrary({
      'a.HTM': '<html><head><style>p{}</style></head><BODY><p>Текст <b>жирный</b></p><script>alert(1)</script></BODY></html>',
      'a.md': '',
    })
    expect(markdownStemFor('a.HTM')).toBe('a')
    expect(await convertHtmlToMarkdown('a.HTM', lib)).toBe('a-1.md')
    expect(lib.written['a-1.md']).toBe('Текст **жирный**')
  })

  it('a read failure ends the command', async () => {
    expect(await convertMarkdownToEditor('missing.md', fakeLibrary({}))).toBeNull()
  })
})
