// Conversion between markdown files and editor HTML. Until the full markdown
// converter is plugged in here, markdown is carried as plain text: one
// paragraph per line, so that opening and saving a markdown file gives back
// its text line for line and never writes HTML into it.

const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')

let converter = null

// Lets the markdown module replace the plain-text carrier.
export function setMarkdownConverter(c) {
  converter = c
}

export function markdownToHtml(markdown) {
  if (converter) return converter.toHtml(markdown)
  const lines = String(markdown ?? '').replace(/\r\n?/g, '\n').split('\n')
  // Runs of spaces would collapse in the editor; keep them as no-break spaces
  // and turn them back on the way out.
  return lines.map((l) => `<p>${escapeHtml(l).replace(/ {2}/g, ' \u00a0')}</p>`).join('')
}

export function htmlToMarkdown(html) {
  if (converter) return converter.toMarkdown(html)
  const doc = new DOMParser().parseFromString(`<body>${html ?? ''}</body>`, 'text/html')
  const blocks = [...doc.body.children]
  if (!blocks.length) return doc.body.textContent ?? ''
  return blocks.map((b) => (b.textContent ?? '').replace(/\u00a0/g, ' ')).join('\n')
}

// The editor's own export, given its HTML.
export function editorHtmlToMarkdown(html) {
  if (converter?.fromEditor) return converter.fromEditor(html)
  return htmlToMarkdown(html)
}
