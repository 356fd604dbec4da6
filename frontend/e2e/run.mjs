// Runs every e2e/*.e2e.mjs against a running server in the system Chromium.
// Each file exports `default async function (page, baseURL)` and fails by
// throwing. The server is started by the caller, which passes its address in
// QUORVEL_E2E_URL; `node e2e/run.mjs NAME...` runs only the files whose names
// contain one of the given words.
import { mkdir, readdir } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
const artifactsDir = process.env.QUORVEL_E2E_ARTIFACTS || path.resolve(here, '..', 'e2e-artifacts')

const baseURL = process.env.QUORVEL_E2E_URL
if (!baseURL) {
  console.error('QUORVEL_E2E_URL is not set (e.g. http://127.0.0.1:8080)')
  process.exit(2)
}

const filters = process.argv.slice(2)
const files = (await readdir(here))
  .filter((f) => f.endsWith('.e2e.mjs'))
  .filter((f) => filters.length === 0 || filters.some((w) => f.includes(w)))
  .sort()

await mkdir(artifactsDir, { recursive: true })

const browser = await chromium.launch({
  executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
})

let passed = 0
let failed = 0
try {
  for (const file of files) {
    const name = file.replace(/\.e2e\.mjs$/, '')
    const context = await browser.newContext({
      locale: 'ru-RU',
      viewport: { width: 1280, height: 800 },
    })
    const page = await context.newPage()
    page.setDefaultTimeout(10_000)
    // An uncaught exception in the page fails the test even when the
    // assertions it makes still happen to pass.
    const pageErrors = []
    page.on('pageerror', (err) => pageErrors.push(err))
    const started = Date.now()
    try {
      const { default: run } = await import(pathToFileURL(path.join(here, file)).href)
      await run(page, baseURL)
      if (pageErrors.length) throw new Error(`uncaught in page: ${pageErrors[0].message}`)
      passed++
      console.log(`ok   ${name} (${Date.now() - started} ms)`)
    } catch (err) {
      failed++
      console.log(`FAIL ${name}: ${err?.stack ?? err}`)
      await page
        .screenshot({ path: path.join(artifactsDir, `${name}-failure.png`), fullPage: true })
        .catch(() => {})
    } finally {
      await context.close()
    }
  }
} finally {
  await browser.close()
}

console.log(`${passed} passed, ${failed} failed`)
process.exit(failed > 0 || files.length === 0 ? 1 : 0)
