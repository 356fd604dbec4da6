// A markdown file read into the editor and saved again keeps what the editor
// never shows: its front matter, byte for byte, its line ends and the line
// ends after its last line.
import { describe, expect, it } from 'vitest'
import { markdownToHtml, editorHtmlToMarkdown, htmlToMarkdown } from '../markdown.js'
import { markdownFrame, withMarkdownFrame } from './frame.js'

const cases = [
  ['front matter', '---\ntitle: Тест\n---\n# Глава\n\nТекст.\n', '---\ntitle: Тест\n---\n'],
  ['front matter and a blank line', '---\ntitle: Тест\ntags:\n  - a\n---\n\nТекст.\n', '---\ntitle: Тест\ntags:\n  - a\n---\n\n'],
  ['no front matter', '# Глава\n\nТекст.\n', ''],
  ['CRLF', '---\r\ntitle: Тест\r\n---\r\n# Глава\r\n\r\nТекст.\r\n', '---\r\ntitle: Тест\r\n---\r\n'],
  ['no final newline', '---\ntitle: Тест\n---\nТекст.', '---\ntitle: Тест\n---\n'],
  ['two final newlines', 'Текст.\n\n', ''],
]

describe('a markdown file through opening and saving', () => {
  it.each(cases)('%s: unchanged text comes back byte for byte', (_, file, head) => {
    const frame = markdownFrame(file)
    expect(frame.head).toBe(head)
    const html = markdownToHtml(file)
    expect(html).not.toContain('title:')
    // The tab on screen (the editor's writer) and a tab in the background
    // (the page's writer) both write the file as it was.
    expect(withMarkdownFrame(frame, editorHtmlToMarkdown(html))).toBe(file)
    expect(withMarkdownFrame(frame, htmlToMarkdown(html))).toBe(file)
  })

  it('keeps the front matter and line ends around an edited text', () => {
    const file = '---\r\ntitle: Тест\r\n---\r\nТекст.\r\n'
    const frame = markdownFrame(file)
    expect(withMarkdownFrame(frame, 'Новый текст.\n\nЕщё абзац.')).toBe(
      '---\r\ntitle: Тест\r\n---\r\nНовый текст.\r\n\r\nЕщё абзац.\r\n')
  })

  it('keeps a file of front matter only, and has no frame for a text that is HTML', () => {
    const file = '---\ntitle: Тест\n---\n'
    expect(withMarkdownFrame(markdownFrame(file), '')).toBe(file)
    expect(withMarkdownFrame(markdownFrame(file), 'Текст.')).toBe(file + 'Текст.')
    expect(markdownFrame('---\nпросто текст\n---\n\nТекст.\n').head).toBe('') // prose, not front matter
    expect(markdownFrame('<p>html</p>\n')).toBeNull()
    expect(withMarkdownFrame(null, 'Текст.')).toBe('Текст.')
  })
})
