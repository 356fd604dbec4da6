// Conversion between markdown files and editor HTML: the reader for opening,
// the editor's writer for the tab on screen, the page's writer for other tabs
// and for converting HTML files (see editor/markdown/).
import { markdownToHtml as read } from './markdown/reader.js'
import { editorHtmlToMarkdown as writeEditor, pageHtmlToMarkdown as writePage } from './markdown/writer.js'

export const markdownToHtml = (markdown) => read(markdown)
export const htmlToMarkdown = (html) => writePage(html)
export const editorHtmlToMarkdown = (html) => writeEditor(html)
