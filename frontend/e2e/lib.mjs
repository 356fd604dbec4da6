// Helpers shared by the page tests (not a test file itself).
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

// Screenshots are kept with the build's other outputs (QUORVEL_E2E_ARTIFACTS,
// set by scripts/e2e.sh), else beside the page tests.
export const artifacts =
  process.env.QUORVEL_E2E_ARTIFACTS ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'e2e-artifacts')

// Screenshots of the page at the two window sizes the writer is checked at,
// named `<name>-<width>.png`; the window goes back to its usual size after.
export async function shootAtBothSizes(page, name) {
  for (const [width, height] of [
    [1400, 900],
    [1024, 700],
  ]) {
    await page.setViewportSize({ width, height })
    await page.screenshot({ path: path.join(artifacts, `${name}-${width}.png`) })
  }
  await page.setViewportSize({ width: 1280, height: 800 })
}

export function libraryDir() {
  const root = process.env.QUORVEL_E2E_ROOT
  if (!root) throw new Error('QUORVEL_E2E_ROOT is not set')
  return path.join(root, 'documents')
}

export async function putDocument(rel, content) {
  const file = path.join(libraryDir(), rel)
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, content)
  return file
}

export const readDocument = (rel) => readFile(path.join(libraryDir(), rel))

// windows-1251 bytes of a text, from the decoder's own table.
export function encode1251(text) {
  const decoder = new TextDecoder('windows-1251')
  const table = new Map()
  for (let b = 0; b < 256; b++) table.set(decoder.decode(Uint8Array.of(b)), b)
  return Buffer.from([...text].map((ch) => {
    if (!table.has(ch)) throw new Error(`no windows-1251 byte for ${ch}`)
    return table.get(ch)
  }))
}

export async function waitFor(what, check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs
  let last
  while (Date.now() < end) {
    try {
      last = await check()
      if (last) return last
    } catch (err) {
      last = err
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`)
}

export function assert(cond, message) {
  if (!cond) throw new Error(message)
}

// Opens a document by clicking through the tree: folders once, the file
// twice for a permanent tab or once for a preview.
export async function openFromTree(page, rel, { persistent = true } = {}) {
  const parts = rel.split('/')
  const rowOf = (p) => page.locator(`[data-test="tree-row"][data-path="${p}"]`)
  // A folder is clicked only while what lies in it is hidden: a click on an
  // open folder would close it.
  for (let i = 1; i < parts.length; i++) {
    if (!(await rowOf(parts.slice(0, i + 1).join('/')).isVisible())) await rowOf(parts.slice(0, i).join('/')).click()
  }
  const row = page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
  if (persistent) await row.dblclick()
  else await row.click()
  await page.locator(`[data-editor-for="${rel}"] .tiptap`).waitFor()
  // The activation goes on expanding the tree for a while; the tests that
  // look at the tree afterwards expect it done (typing at once is fine: see
  // type-at-once).
  await page.waitForTimeout(400)
}

export const editorOf = (page, rel) => page.locator(`[data-editor-for="${rel}"] .tiptap`)

// Starts from an empty interface session (earlier tests leave theirs on the
// server) and waits until the page has shown the library.
export async function openApp(page, baseURL) {
  const cleared = await page.request.put(`${baseURL}/api/session`, { data: {} })
  if (!cleared.ok()) throw new Error(`PUT /api/session: ${cleared.status()}`)
  await page.goto(baseURL)
  await page.locator('[data-test="tree-row"]').first().waitFor()
  await page.waitForLoadState('networkidle')
}

// A request made from inside the page, carrying the library epoch like the
// page's own; the parsed JSON, null for 204, or { status } on failure.
export const inPage = (page, url, init) =>
  page.evaluate(
    async ([u, i]) => {
      const r = await fetch(u, i)
      return r.ok ? (r.status === 204 ? null : r.json()) : { status: r.status }
    },
    [url, init],
  )

// The controls in `selector` (a dialog, its button row) that a notice lies
// over: a control counts as free when no notice is drawn above it at its
// centre and at its corners. Gives their labels.
export const noticesOver = (page, selector) =>
  page.evaluate((sel) => {
    const hits = []
    for (const el of document.querySelectorAll(`:is(${sel}) :is(button, input, select, textarea, a[href])`)) {
      const r = el.getBoundingClientRect()
      if (!r.width || !r.height) continue
      const points = [
        [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
        [r.left + 1, r.top + 1],
        [r.right - 1, r.top + 1],
        [r.left + 1, r.bottom - 1],
        [r.right - 1, r.bottom - 1],
      ]
      for (const [x, y] of points) {
        if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue
        // Everything at the point, the topmost first; a part of the control
        // scrolled out of its list is not among it.
        const stack = document.elementsFromPoint(x, y)
        const control = stack.findIndex((e) => el.contains(e))
        const notice = stack.findIndex((e) => e.closest('[data-test="toast"]'))
        if (control >= 0 && notice >= 0 && notice < control) {
          hits.push(el.textContent.trim() || el.getAttribute('title') || el.tagName)
          break
        }
      }
    }
    return hits
  }, selector)
