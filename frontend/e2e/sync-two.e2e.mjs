// Two programs (two libraries, two ports) share one git server over HTTP with
// Basic auth: each adds the server through its own server form, keeping the
// password in the keyring, and the server answers the test.
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { assert, inPage, openApp, waitFor } from './lib.mjs'
import { startTwoPrograms } from './two-programs.mjs'

const BOOK = 'Сад'

async function put(program, rel, content) {
  const file = path.join(program.library, rel)
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, content)
}

const post = (page, url, body) =>
  inPage(page, url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

async function openRemoteList(page) {
  await page.locator('[data-test="version-sidebar"]').or(page.locator('[data-test="rail-versions"]')).first().waitFor()
  if (!(await page.locator('[data-test="version-sidebar"]').isVisible())) await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.waitFor()
  return list
}

// Fills the server form (a new server, or the one on `row` to change) and
// saves it; the typed password must be gone from the form once it is sent.
async function fillServerForm(page, list, { name, url, user, password, row }) {
  if (row) await row.locator('[data-test="remote-edit"]').click()
  else await list.locator('[data-test="remote-add"]').click()
  const form = page.locator('[data-test="server-form"]')
  if (!row) await form.locator('[data-test="server-name"]').fill(name)
  if (url !== undefined) await form.locator('[data-test="server-url"]').fill(url)
  if (user !== undefined) await form.locator('[data-test="server-user"]').fill(user)
  await form.locator('[data-test="server-secret"]').fill(password)
  const carrying = []
  const watch = (req) => req.postData()?.includes(password) && carrying.push(`${req.method()} ${req.url()}`)
  page.on('request', watch)
  await form.locator('[data-test="server-save"]').click()
  await form.waitFor({ state: 'detached' })
  page.off('request', watch)
  assert(carrying.length === 1, `requests carrying the password: ${JSON.stringify(carrying)}`)
  assert(!(await page.content()).includes(password), 'the typed password is still in the page')
}

async function testServer(row, want) {
  await row.locator('[data-test="remote-test"]').click()
  const badge = row.locator('[data-test="remote-test-badge"]')
  await waitFor(`server test "${want}"`, async () => (await badge.innerText()) === want, 15_000)
}

// Adds the git server to one program under `name`, first with a wrong
// password (the test fails), then corrected through "Изменить".
async function addServer(page, servers, name) {
  const list = await openRemoteList(page)
  await fillServerForm(page, list, { name, url: servers.GIT_URL, user: servers.GIT_USER, password: 'wrong-password' })
  const row = list.locator(`[data-test="remote-row"][data-name="${name}"]`)
  await row.waitFor()
  await testServer(row, 'ошибка')
  await fillServerForm(page, list, { row, password: servers.GIT_PASSWORD })
  await testServer(row, 'доступен')
  assert((await row.innerText()).includes('секрет сохранён'), `row: ${await row.innerText()}`)
  const stored = await inPage(page, '/api/remotes')
  assert(
    stored.length === 1 && stored[0].name === name && stored[0].hasSecret === true && !JSON.stringify(stored).includes(servers.GIT_PASSWORD),
    `servers: ${JSON.stringify(stored)}`,
  )
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })
}

async function saveAutosave(page, { book, server }) {
  await page.locator('[data-test="versions-autosave-settings"]').click()
  const dialog = page.locator('[data-test="autosave-dialog"]')
  await dialog.locator('[data-test="autosave-interval"]').waitFor()
  await dialog.locator('[data-test="autosave-enabled"]').check()
  await dialog.locator('[data-test="autosave-interval"]').fill('30')
  await dialog.locator('[data-test="autosave-threshold"]').fill('0')
  await dialog.locator(`[data-test="autosave-book"][data-path="${book}"]`).check()
  await dialog.locator('[data-test="autosave-autopush"]').check()
  await dialog.locator(`[data-test="autosave-server"][data-name="${server}"]`).check()
  await dialog.locator('[data-test="autosave-save"]').click()
  await dialog.waitFor({ state: 'detached' })
  const stored = await inPage(page, '/api/versions/autosave')
  assert(
    stored.enabled === true &&
      stored.intervalMinutes === 30 &&
      stored.thresholdKB === 0 &&
      JSON.stringify(stored.books) === JSON.stringify([book]) &&
      stored.autoPush === true &&
      JSON.stringify(stored.pushServers) === JSON.stringify([server]),
    `autosave: ${JSON.stringify(stored)}`,
  )
}

export default async function syncTwo(page) {
  const rig = await startTwoPrograms()
  try {
    const { servers, a, b } = rig
    await put(a, `${BOOK}/глава.html`, '<p>Начало</p>')
    await put(b, 'Черновики/заметка.html', '<p>Заметка</p>')
    const pageA = page
    const pageB = await page.context().newPage()
    await openApp(pageA, a.url)
    await openApp(pageB, b.url)
    await post(pageA, '/api/versions/watch', { path: BOOK })

    await addServer(pageA, servers, 'nas')
    await addServer(pageB, servers, 'oblako')
    await saveAutosave(pageA, { book: BOOK, server: 'nas' })
  } finally {
    await rig.stop()
  }
}
