// The setting of the synchronisation page test (not a test file itself): a
// git server with Basic auth and a keyring session (the e2e_sync_servers
// helper built beside the program), and two copies of the program, each in
// a folder of its own under the run's root with its own library and port.
// startOneProgram starts a single further program, for a library laid out
// before it starts. Everything is ended by its own pid in stop();
// scripts/e2e.sh also fails the run when anything under the root is left.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { copyFile, mkdir, open } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import readline from 'node:readline'

function required(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set (scripts/e2e.sh sets it)`)
  return value
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })

const INSTALL_MARKER = '.install-root'

const exited = (child) => (child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : once(child, 'exit'))

// Ends a child by its pid: politely first, then for good.
async function end(child, graceMs = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs)
  await exited(child)
  clearTimeout(timer)
}

// The helper prints KEY=VALUE lines and READY, and ends what it started once
// its standard input closes.
async function startServers(bin, root) {
  const helper = path.join(path.dirname(bin), 'e2e_sync_servers')
  const child = spawn(helper, [], { cwd: root, stdio: ['pipe', 'pipe', 'pipe'] })
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const failed = new Promise((_, reject) => {
    child.on('error', (e) => reject(new Error(`${helper}: ${e.message} (build the target e2e_sync_servers)`)))
    child.on('exit', (code) => reject(new Error(`${helper} ended (${code}) before it was ready: ${err}`)))
  })
  const values = {}
  const ready = (async () => {
    for await (const line of readline.createInterface({ input: child.stdout })) {
      if (line === 'READY') return values
      const eq = line.indexOf('=')
      if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1)
    }
    throw new Error('the helper closed its output before READY')
  })()
  try {
    await Promise.race([ready, failed])
  } catch (e) {
    await end(child)
    throw e
  }
  failed.catch(() => {})
  return {
    ...values,
    async stop() {
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 15_000)
      await exited(child)
      clearTimeout(timer)
    },
  }
}

async function startProgram(bin, root, dir, bus) {
  await mkdir(path.join(dir, 'home'), { recursive: true })
  const exe = path.join(dir, 'quorvel.editor')
  await copyFile(bin, exe)
  // A program takes the nearest folder above it that holds the install
  // marker as its root (and its library): the run's own program marked the
  // run's root, so each of these gets the marker in its own folder.
  await copyFile(path.join(root, INSTALL_MARKER), path.join(dir, INSTALL_MARKER))
  const port = await freePort()
  const log = await open(path.join(dir, 'stdout.log'), 'w')
  const child = spawn(exe, [], {
    cwd: dir,
    stdio: ['ignore', log.fd, log.fd],
    env: {
      ...process.env,
      PORT: String(port),
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'home', '.config'),
      DBUS_SESSION_BUS_ADDRESS: bus,
      QUORVEL_NO_WINDOW: '1',
      QUORVEL_NO_DIALOGS: '1',
      UPDATE_CHECK: 'false',
    },
  })
  await log.close()
  const url = `http://127.0.0.1:${port}`
  const program = { dir, url, library: path.join(dir, 'documents'), stop: () => end(child) }
  const deadline = Date.now() + 15_000
  while (Date.now() < deadline) {
    if (child.exitCode !== null) break
    try {
      if ((await fetch(`${url}/api/app/version`)).ok) return program
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  await end(child)
  throw new Error(`the program in ${dir} did not start (see ${dir}/stdout.log)`)
}

// Starts one more program alone, in the folder `name` under the run's root,
// with no git servers and no keyring; `prepare(library)` may lay out its
// library before it starts. stop() ends it.
export async function startOneProgram(name, prepare = async () => {}) {
  const bin = required('QUORVEL_E2E_BIN')
  const root = required('QUORVEL_E2E_ROOT')
  const dir = path.join(root, name)
  const library = path.join(dir, 'documents')
  await mkdir(library, { recursive: true })
  await prepare(library)
  return startProgram(bin, root, dir, undefined)
}

// Starts the servers and the two programs ("a" and "b", in the folders
// `${name}-a` and `${name}-b` under the run's root, so that each test has
// libraries of its own); stop() ends them all, whatever started.
export async function startTwoPrograms(name = 'sync') {
  const bin = required('QUORVEL_E2E_BIN')
  const root = required('QUORVEL_E2E_ROOT')
  const started = []
  const stop = async () => {
    for (const s of started.reverse()) await s.stop().catch(() => {})
  }
  try {
    const servers = await startServers(bin, root)
    started.push(servers)
    const a = await startProgram(bin, root, path.join(root, `${name}-a`), servers.DBUS_SESSION_BUS_ADDRESS)
    started.push(a)
    const b = await startProgram(bin, root, path.join(root, `${name}-b`), servers.DBUS_SESSION_BUS_ADDRESS)
    started.push(b)
    return { servers, a, b, stop }
  } catch (e) {
    await stop()
    throw e
  }
}
