// Runs page tests (e2e/*.e2e.mjs) against a running server in the system
// Chromium. Each file exports `default async function (page, baseURL)` and
// fails by throwing. The server is started by the caller, which passes its
// address in QUORVEL_E2E_URL.
//
//   node e2e/run.mjs [WORD...]   runs the files whose names contain one of
//                                the words (all without words), one by one
//   node e2e/run.mjs --lane      one lane of scripts/e2e.sh (see lanes.mjs):
//                                reads file names from standard input, one a
//                                line, runs each as it comes and reports it
//                                on standard output in a line starting with
//                                LANE_REPORT; ends when the input ends
import { mkdir, readdir } from 'node:fs/promises'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'

export const LANE_REPORT = '@@e2e-lane'

const here = path.dirname(fileURLToPath(import.meta.url))
const artifactsDir = process.env.QUORVEL_E2E_ARTIFACTS || path.resolve(here, '..', 'e2e-artifacts')

// The page test files whose names contain one of the words (all without words).
export async function testFiles(words = []) {
  return (await readdir(here))
    .filter((f) => f.endsWith('.e2e.mjs'))
    .filter((f) => words.length === 0 || words.some((w) => f.includes(w)))
    .sort()
}

export const testName = (file) => file.replace(/\.e2e\.mjs$/, '')

async function launch() {
  return chromium.launch({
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
}

// Runs one file in a fresh browser context; true when it passed.
async function runFile(browser, baseURL, file) {
  const name = testName(file)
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
    console.log(`ok   ${name} (${Date.now() - started} ms)`)
    return { ok: true, ms: Date.now() - started }
  } catch (err) {
    console.log(`FAIL ${name}: ${err?.stack ?? err}`)
    await page
      .screenshot({ path: path.join(artifactsDir, `${name}-failure.png`), fullPage: true })
      .catch(() => {})
    return { ok: false, ms: Date.now() - started }
  } finally {
    await context.close()
  }
}

async function main() {
  const baseURL = process.env.QUORVEL_E2E_URL
  if (!baseURL) {
    console.error('QUORVEL_E2E_URL is not set (e.g. http://127.0.0.1:8080)')
    process.exit(2)
  }
  const lane = process.argv[2] === '--lane'
  await mkdir(artifactsDir, { recursive: true })
  const browser = await launch()
  let passed = 0
  let failed = 0
  const count = (r) => (r.ok ? passed++ : failed++)
  try {
    if (lane) {
      console.log(`${LANE_REPORT} ready`)
      for await (const line of readline.createInterface({ input: process.stdin })) {
        const file = line.trim()
        if (!file) continue
        const r = await runFile(browser, baseURL, file)
        count(r)
        console.log(`${LANE_REPORT} done ${r.ok ? 'ok' : 'fail'} ${r.ms} ${file}`)
      }
    } else {
      const files = await testFiles(process.argv.slice(2))
      if (files.length === 0) {
        console.log('no page test matches')
        failed++
      }
      for (const file of files) count(await runFile(browser, baseURL, file))
    }
  } finally {
    await browser.close()
  }
  if (lane) process.exit(0) // each file's verdict went to the coordinator
  console.log(`${passed} passed, ${failed} failed`)
  process.exit(failed > 0 ? 1 : 0)
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main()
