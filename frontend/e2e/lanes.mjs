// Runs the page tests on several lanes at once, for scripts/e2e.sh. A lane is
// `scripts/e2e.sh --lane BIN`: a program of its own, in a temporary root of
// its own on a port of its own, with a browser of its own, so a test never
// meets another lane's library, session or servers, and the lane's end checks
// that nothing it started is left. Within a lane the tests run one after
// another as they always did. Each file goes to whichever lane is free, the
// longest first (by the durations of the last run, kept with the artifacts;
// a file never timed counts as long). A test's output is printed whole when
// it ends, so lanes do not mix their lines.
//
//   node e2e/lanes.mjs BIN [WORD...]
//
// QUORVEL_E2E_LANES sets the number of lanes; by default half the cores, at
// most 4 (each lane is a browser and a program besides the tests' own).
import { spawn } from 'node:child_process'
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'
import { LANE_REPORT, testFiles, testName } from './run.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const laneScript = path.resolve(here, '..', '..', 'scripts', 'e2e.sh')
const [bin, ...words] = process.argv.slice(2)
if (!bin) {
  console.error('usage: node e2e/lanes.mjs BIN [WORD...]')
  process.exit(2)
}
const artifacts = process.env.QUORVEL_E2E_ARTIFACTS || path.resolve(here, '..', 'e2e-artifacts')
const durationsFile = path.join(artifacts, 'durations.json')

function laneCount(files) {
  const asked = Number.parseInt(process.env.QUORVEL_E2E_LANES ?? '', 10)
  const cores = os.availableParallelism?.() ?? os.cpus().length
  const wanted = asked > 0 ? asked : Math.min(4, Math.floor(cores / 2))
  return Math.max(1, Math.min(wanted, files))
}

async function lastDurations() {
  try {
    return JSON.parse(await readFile(durationsFile, 'utf8'))
  } catch {
    return {}
  }
}

const files = await testFiles(words)
if (files.length === 0) {
  console.log('no page test matches')
  process.exit(1)
}
const durations = await lastDurations()
const sizes = Object.fromEntries(await Promise.all(files.map(async (f) => [f, (await stat(path.join(here, f))).size])))
// Longest first; among files never timed, the longer file first.
const queue = [...files].sort((a, b) => {
  const da = durations[testName(a)] ?? Infinity
  const db = durations[testName(b)] ?? Infinity
  return da !== db ? db - da : sizes[b] - sizes[a]
})

const started = Date.now()
const results = new Map() // file -> { ok, ms }
const lanes = []
let failedLanes = 0

function runLane(k) {
  const child = spawn('bash', [laneScript, '--lane', bin], { stdio: ['pipe', 'pipe', 'pipe'] })
  const lane = { child, current: null, lines: [] }
  lanes.push(lane)
  const giveNext = () => {
    lane.current = queue.shift() ?? null
    lane.lines = []
    if (lane.current) child.stdin.write(`${lane.current}\n`)
    else child.stdin.end()
  }
  // A lane whose program could not start or that ended early has nothing more to read.
  child.stdin.on('error', () => {})
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    // A test that leaves a line unfinished puts the report at its end.
    const at = text.indexOf(LANE_REPORT)
    if (at !== 0) lane.lines.push(at < 0 ? text : text.slice(0, at))
    if (at < 0) return
    const [, what, verdict, ms, ...rest] = text.slice(at).split(' ')
    if (what === 'done' && rest.join(' ') === lane.current) {
      for (const l of lane.lines) console.log(l)
      results.set(lane.current, { ok: verdict === 'ok', ms: Number(ms) })
    }
    if (what === 'ready' || what === 'done') giveNext()
  })
  readline.createInterface({ input: child.stderr }).on('line', (line) => lane.lines.push(line))
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      const ended = lane.current
      for (const l of lane.lines) console.log(`lane ${k}: ${l}`)
      if (ended && !results.has(ended)) {
        results.set(ended, { ok: false, ms: 0 })
        console.log(`FAIL ${testName(ended)}: its lane ended (${signal ?? code}) before the test did`)
      }
      if (code !== 0) {
        failedLanes++
        console.log(`lane ${k} failed (${signal ?? code})`)
      }
      resolve()
    })
  })
}

// Ended from outside: every lane ends its program and checks what it leaves.
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    queue.length = 0
    for (const { child } of lanes) child.kill('SIGTERM')
  })
}

const count = laneCount(files.length)
console.log(`${files.length} page tests on ${count} lane${count > 1 ? 's' : ''}`)
await Promise.all(Array.from({ length: count }, (_, k) => runLane(k + 1)))

const notRun = files.filter((f) => !results.has(f))
for (const f of notRun) console.log(`FAIL ${testName(f)}: not run (every lane ended)`)
const passed = [...results.values()].filter((r) => r.ok).length
const failed = files.length - passed

// The durations of files that are gone are dropped.
const all = new Set((await testFiles()).map(testName))
const known = Object.fromEntries(Object.entries(durations).filter(([name]) => all.has(name)))
for (const [file, r] of results) if (r.ok) known[testName(file)] = r.ms
await mkdir(artifacts, { recursive: true })
await writeFile(durationsFile, `${JSON.stringify(known, null, 1)}\n`).catch(() => {})

console.log(`${passed} passed, ${failed} failed in ${Math.round((Date.now() - started) / 1000)} s`)
process.exit(failed > 0 || failedLanes > 0 ? 1 : 0)
