// Typing and opening in long documents, in headless Chromium against the real
// program (started by bench/typing.sh). For documents of about 30 KB, 300 KB
// and 1.5 MB it prints the time from a double click in the file tree to the
// text on screen (median of 3 opens, each in a fresh page) and the time from
// a key press to the letter on screen (median and 95th percentile of 50 keys
// typed at ten a second), then the ratios of the largest to the smallest.
//
// What made a 1.5 MB document slow, and what the editor does about it:
// - Chromium's own work for a keystroke in an editable element (inserting
//   the text, syncing the selection) grows with everything laid out in it:
//   about 150 ms a key for 2,400 paragraphs against 15 ms for 50, with no
//   script at all. Blocks of a long document off screen are now left out of
//   layout (content-visibility), which brings it back to the short case.
// - Every change serialised the whole document to HTML twice (the report,
//   then its echo compared again); the HTML is now kept per block and only
//   changed blocks are serialised, the echo is recognised without it, and in
//   a long document the report waits for a pause in the typing while the tab
//   turns dirty and its autosave starts at the edit itself.
// - The bookmark gutter measured every paragraph (computed style and
//   position) and drew a button for each after every change; it now measures
//   only the blocks on screen.
// - Opening drew the document twice (the editor library redraws it when it
//   installs its node views) and read the file twice (both clicks of the
//   double click).
import { mkdir, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const { chromium } = createRequire(path.join(here, '..', 'frontend', 'package.json'))('playwright-core')

const baseURL = process.env.QUORVEL_E2E_URL
const library = path.join(process.env.QUORVEL_E2E_ROOT, 'documents')
const OPENS = 3
const KEYS = 50
const KEY_INTERVAL_MS = 100

const WORDS = (
  'тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень ' +
  'зима лето дождь снег поле лес берег мост улица книга слово время сердце рука взгляд'
).split(' ')

// Paragraphs of about 620 bytes, as in a novel: 2,400 of them make 1.5 MB.
function novel(bytes) {
  let seed = 7
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648)
  const out = []
  let size = 0
  for (let n = 1; size < bytes; n++) {
    const words = []
    for (let i = 0; i < 50; i++) words.push(WORDS[next() % WORDS.length])
    const p = `<p>${n}. ${words.join(' ')}.</p>`
    out.push(p)
    size += Buffer.byteLength(p)
  }
  return { html: out.join(''), last: `${out.length}. ` }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]
}
const ms = (x) => `${x.toFixed(1)} ms`

// A fresh page with an empty interface session, the folder open in the tree.
async function freshPage(browser, folder) {
  const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await page.request.put(`${baseURL}/api/session`, { data: {} })
  await page.goto(baseURL)
  await page.locator(`[data-test="tree-row"][data-path="${folder}"]`).click()
  await page.waitForLoadState('networkidle')
  return { context, page }
}

// From the double click to the first frame that shows the document's last
// paragraph, timed in the page.
async function openTime(page, rel, last) {
  await page.evaluate(() => {
    window.__openedAt = null
    document.addEventListener('dblclick', (e) => (window.__openedAt = e.timeStamp), { capture: true, once: true })
  })
  await page.locator(`[data-test="tree-row"][data-path="${rel}"]`).dblclick()
  const handle = await page.waitForFunction(
    ({ rel, last }) => {
      const el = document.querySelector(`[data-editor-for="${CSS.escape(rel)}"] .tiptap`)
      const p = el?.lastElementChild
      return p && p.textContent.startsWith(last) && window.__openedAt !== null ? performance.now() - window.__openedAt : null
    },
    { rel, last },
    { polling: 'raf', timeout: 60_000 },
  )
  return handle.jsonValue()
}

// Types KEYS letters at the end of the document, one every KEY_INTERVAL_MS,
// and gives each key's time from its keydown to the frame after the editor
// changed.
async function keyLatencies(page, rel) {
  const editor = page.locator(`[data-editor-for="${rel}"] .tiptap`)
  await editor.click()
  await page.keyboard.press('Control+End')
  // Whatever the opening left to do is done before the clock starts.
  await page.waitForTimeout(3000)
  await page.evaluate((rel) => {
    const el = document.querySelector(`[data-editor-for="${CSS.escape(rel)}"] .tiptap`)
    window.__latencies = []
    let pressedAt = null
    window.addEventListener('keydown', (e) => (pressedAt = e.timeStamp), { capture: true })
    new MutationObserver(() => {
      if (pressedAt === null) return
      const start = pressedAt
      pressedAt = null
      // The frame's callbacks run before it is painted; a task queued from
      // them runs after.
      requestAnimationFrame(() => setTimeout(() => window.__latencies.push(performance.now() - start)))
    }).observe(el, { childList: true, subtree: true, characterData: true })
  }, rel)
  const letters = 'thequickbrownfoxjumpsoverthelazydog'
  const started = Date.now()
  for (let i = 0; i < KEYS; i++) {
    const due = started + i * KEY_INTERVAL_MS
    if (Date.now() < due) await new Promise((r) => setTimeout(r, due - Date.now()))
    await page.keyboard.press(letters[i % letters.length])
  }
  await page.waitForFunction((n) => window.__latencies.length >= n, KEYS, { timeout: 30_000 })
  return page.evaluate(() => window.__latencies)
}

const sizes = [
  { label: '30 KB', bytes: 30_000 },
  { label: '300 KB', bytes: 300_000 },
  { label: '1.5 MB', bytes: 1_500_000 },
]

const browser = await chromium.launch({
  executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
})
const results = []
try {
  for (const size of sizes) {
    const folder = 'Замеры'
    const rel = `${folder}/роман ${size.label}.html`
    const doc = novel(size.bytes)
    await mkdir(path.join(library, folder), { recursive: true })
    await writeFile(path.join(library, rel), doc.html)
    const opens = []
    let latencies = []
    for (let run = 0; run < OPENS; run++) {
      const { context, page } = await freshPage(browser, folder)
      try {
        opens.push(await openTime(page, rel, doc.last))
        if (run === 0) latencies = await keyLatencies(page, rel)
      } finally {
        await context.close()
      }
    }
    const r = { ...size, open: median(opens), median: median(latencies), p95: percentile(latencies, 95) }
    results.push(r)
    console.log(`${r.label}: open ${ms(r.open)}, keystroke median ${ms(r.median)}, p95 ${ms(r.p95)}`)
  }
} finally {
  await browser.close()
}
const small = results[0]
const large = results[results.length - 1]
console.log(
  `keystroke median, ${large.label} vs ${small.label}: ${ms(large.median)} vs ${ms(small.median)}, ratio ${(large.median / small.median).toFixed(2)} (target <= 2)`,
)
console.log(`open ${large.label}: ${ms(large.open)}, ratio to ${small.label} ${(large.open / small.open).toFixed(2)} (target <= 1000 ms)`)
