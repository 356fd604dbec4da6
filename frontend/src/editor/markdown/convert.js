// The file tree's two conversions: a markdown file into an editor document
// beside it, and an HTML document into a markdown file. Reading, writing and
// refreshing the tree are passed in by the shell.
import { markdownToHtml } from './reader.js'
import { pageHtmlToMarkdown } from './writer.js'

const splitPath = (path) => {
  const at = path.lastIndexOf('/')
  return at < 0 ? ['', path] : [path.slice(0, at), path.slice(at + 1)]
}
const join = (dir, name) => (dir ? `${dir}/${name}` : name)

export const editorNameFor = (name) => name.replace(/\.md$/i, '').replace(/\.markdown$/i, '')
export const markdownStemFor = (name) => name.replace(/\.html?$/i, '')
export const offersMarkdownConversion = (name) => /\.html?$/i.test(name) || !name.includes('.')
export const offersEditorConversion = (name) => /\.(md|markdown)$/i.test(name)

// The first of name, name-1, name-2 ... (before `ext`) that nothing occupies.
export async function freePath(dir, stem, ext, isTaken) {
  for (let n = 0; ; n++) {
    const path = join(dir, `${stem}${n ? `-${n}` : ''}${ext}`)
    if (!(await isTaken(path))) return path
  }
}

// What of an HTML file becomes markdown: the body, without scripts and
// styles. The file is parsed detached, so nothing in it runs or loads.
export function htmlForMarkdown(text) {
  const trimmed = text.trim()
  if (!(trimmed.startsWith('<') || trimmed.includes('</'))) return null
  const doc = new DOMParser().parseFromString(text, 'text/html')
  for (const el of doc.querySelectorAll('script, style')) el.remove()
  return doc.body.innerHTML
}

// Reads a file, writes what `convert` makes of its text under the first free
// name beside it (`stem` of its name, then `ext`) and refreshes that folder.
// The written path, or null when reading, converting or writing failed.
// io: { read(path) -> text, write(path, text), exists(path) -> bool, refresh(dir) }
async function convertBeside(path, io, { kind, convert, stem, ext }) {
  let text
  try {
    text = await io.read(path)
  } catch (err) {
    console.error(`Failed to read ${kind} file:`, err)
    return null
  }
  const [dir, name] = splitPath(path)
  const target = await freePath(dir, stem(name), ext, io.exists)
  try {
    await io.write(target, convert(text))
  } catch (err) {
    console.error('Failed to write converted file:', err)
    return null
  }
  await io.refresh?.(dir)
  return target
}

export const convertMarkdownToEditor = (path, io) =>
  convertBeside(path, io, { kind: 'markdown', convert: markdownToHtml, stem: editorNameFor, ext: '' })

export const convertHtmlToMarkdown = (path, io) =>
  convertBeside(path, io, {
    kind: 'HTML',
    convert: (text) => {
      const html = htmlForMarkdown(text)
      return html === null ? text : pageHtmlToMarkdown(html)
    },
    stem: markdownStemFor,
    ext: '.md',
  })
