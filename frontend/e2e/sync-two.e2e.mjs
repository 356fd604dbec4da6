// Two programs (two libraries, two ports) share one git server over HTTP with
// Basic auth: each adds the server through its own server form, keeping the
// password in the keyring, and the server answers the test. The first sends
// a book, the second receives it and brings it in; both edit it, and each
// push refused as a conflict opens the divergence dialog, whose choices give
// the files, badges and backups they promise.
import { execFileSync } from 'node:child_process'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { assert, editorOf, inPage, openApp, waitFor } from './lib.mjs'
import { startTwoPrograms } from './two-programs.mjs'

const BOOK = 'Сад'
const SECOND = 'Роща'
const CHAPTER = `${BOOK}/глава.html`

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

const read = (program, rel) => readFile(path.join(program.library, rel), 'utf8')

// Refs of a git repository (a library's store or the server's bare one) as
// the git CLI lists them, by name.
function refs(gitDir, prefix = 'refs/') {
  const out = execFileSync('git', ['--git-dir', gitDir, 'for-each-ref', '--format=%(refname) %(objectname)', prefix], {
    encoding: 'utf8',
  })
  return Object.fromEntries(
    out
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split(' ')),
  )
}
const backups = (program) => Object.keys(refs(path.join(program.library, '.git'), 'refs/quorvel/backup/'))

// Files under a folder of the library whose names match, with their text.
async function filesMatching(program, dir, pattern) {
  const found = {}
  for (const e of await readdir(path.join(program.library, dir), { recursive: true, withFileTypes: true })) {
    const rel = path.relative(program.library, path.join(e.parentPath ?? e.path, e.name))
    if (e.isFile() && pattern.test(rel)) found[rel] = await read(program, rel)
  }
  return found
}

const saveVersion = async (page, path, title) => {
  const r = await post(page, '/api/versions', { path, title })
  assert(!r?.status, `saving a version of ${path}: ${JSON.stringify(r)}`)
}

async function showVersions(page) {
  if (!(await page.locator('[data-test="version-sidebar"]').isVisible())) await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="version-sidebar"]').waitFor()
}

const syncBadge = (page, p) => page.locator(`[data-test="version-row"][data-path="${p}"] [data-test="row-sync"]`)

// A book's row, and so its sync badge, shows while the book has changes
// that no version holds yet: the callers make one first.
async function expectBadge(page, p, text) {
  await showVersions(page)
  await page.locator('[data-test="versions-refresh"]').click()
  const badge = syncBadge(page, p)
  let shown = ''
  await waitFor(`badge "${text}" on ${p}`, async () => {
    shown = (await badge.count()) ? await badge.innerText() : ''
    return shown === text
  }).catch((err) => {
    throw new Error(`${err.message}; shown: "${shown}"`)
  })
}

// Opens a document from the files panel and types at its end at once.
async function typeInto(page, rel, text, { save = true } = {}) {
  if (!(await page.locator('[data-test="tree-row"]').first().isVisible())) await page.locator('[data-test="rail-files"]').click()
  const parts = rel.split('/')
  for (let i = 1; i < parts.length; i++) {
    const inner = page.locator(`[data-test="tree-row"][data-path="${parts.slice(0, i + 1).join('/')}"]`)
    if (!(await inner.isVisible())) await page.locator(`[data-test="tree-row"][data-path="${parts.slice(0, i).join('/')}"]`).click()
  }
  const editor = editorOf(page, rel)
  if (!(await editor.isVisible())) await page.locator(`[data-test="tree-row"][data-path="${rel}"]`).dblclick()
  // Into the text's last block, as a writer does: a notice of the step
  // before may cover the middle of the page.
  await editor.locator(':scope > *').last().click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(text)
  if (save) await page.keyboard.press('Control+s')
}

// Runs a transfer from the versions panel; gives the dialog.
async function transfer(page, mode, paths, server) {
  await showVersions(page)
  await page.locator(`[data-test="versions-${mode}"]`).click()
  const dialog = page.locator(`[data-test="transfer-dialog"][data-mode="${mode}"]`)
  if (server) await dialog.locator('[data-test="transfer-server"]').selectOption(server)
  for (const p of paths) await dialog.locator(`[data-test="transfer-row"][data-path="${p}"] input`).check()
  await dialog.locator('[data-test="transfer-go"]').click()
  return dialog
}

// Types at the end of the book's chapter and saves the file; while no
// version holds the change, the book's row shows its sync badge.
async function edit(page, program, text, badge = 'отправлено') {
  await typeInto(page, CHAPTER, text)
  await waitFor(`"${text}" saved`, async () => (await read(program, CHAPTER)).includes(text.trim()))
  await expectBadge(page, BOOK, badge)
}

// Saves a version of the book and, unless told not to, sends it.
async function saveAndSend(page, title, { send = true } = {}) {
  await saveVersion(page, BOOK, title)
  if (send) await (await transfer(page, 'push', [BOOK])).waitFor({ state: 'detached' })
}

async function pushRefusedThenResolve(page, program, choice) {
  const dialog = await transfer(page, 'push', [BOOK])
  await dialog.locator('[data-test="transfer-alert"]').waitFor()
  const conflict = page.locator('[data-test="conflict-dialog"]')
  await conflict.waitFor()
  await conflict.locator(`[data-test="conflict-${choice}"]`).check()
  if (choice === 'keep-mine') await conflict.locator('[data-test="conflict-confirm"]').check()
  await conflict.locator('[data-test="conflict-go"]').click()
  await conflict.waitFor({ state: 'detached' })
  // The refused transfer stays open under the divergence dialog.
  await dialog.locator('button', { hasText: 'Отмена' }).click()
  await dialog.waitFor({ state: 'detached' })
}

// The first program sends the book; the second receives it through the
// catalogue and brings it in; both edit it and send in turn.
async function pushReceiveAndDiverge({ servers, a, b, pageA, pageB }) {
  await saveVersion(pageA, BOOK, 'Первая')
  const sent = await transfer(pageA, 'push', [BOOK])
  await sent.waitFor({ state: 'detached' })
  const onServer = refs(servers.GIT_REPO, 'refs/heads/quorvel/')
  assert(Object.keys(onServer).length >= 1, `server refs: ${JSON.stringify(onServer)}`)

  // The second program has no such book yet: the catalogue says so, and
  // receiving ends with the bring-a-book confirmation.
  await showVersions(pageB)
  await pageB.locator('[data-test="versions-fetch"]').click()
  const fetch = pageB.locator('[data-test="transfer-dialog"][data-mode="fetch"]')
  const row = fetch.locator(`[data-test="transfer-row"][data-path="${BOOK}"]`)
  await waitFor('the catalogue row', async () => (await row.innerText()).includes('нет на этом компьютере'))
  // Its history on the server, without ticking the row.
  await row.locator('[data-test="transfer-history"]').click()
  const history = pageB.locator('[data-test="remote-history"]')
  await history.locator('[data-test="remote-version"]', { hasText: 'Первая' }).waitFor()
  await history.locator('button', { hasText: 'Закрыть' }).click()
  await history.waitFor({ state: 'detached' })
  await row.locator('input').check()
  await fetch.locator('[data-test="transfer-go"]').click()
  const bring = pageB.locator('[data-test="bring-confirm"]')
  await bring.locator('[data-test="bring-go"]').click()
  await bring.waitFor({ state: 'detached' })
  assert((await read(b, CHAPTER)).includes('Начало'), 'the book brought in')

  // Both edit; the second sends first.
  await edit(pageB, b, ' от Б')
  await saveAndSend(pageB, 'Правка Б')
  await edit(pageA, a, ' от А')
  await saveAndSend(pageA, 'Правка А', { send: false })
}

// Fetching a book the server has newer versions of asks first, naming
// the file that would be set aside; cancelling leaves the files, the branch
// and the tab as they were; agreeing takes the server's copy, and the
// notice names where the writer's change went.
async function receiveAfterAsking({ b, pageB }) {
  await typeInto(pageB, CHAPTER, ' черновик Б')
  await waitFor('the draft saved', async () => (await read(b, CHAPTER)).includes('черновик Б'))
  const files = await filesMatching(b, BOOK, /./)
  const branches = refs(path.join(b.library, '.git'), 'refs/heads/quorvel/')
  const ask = async () => {
    await (await transfer(pageB, 'fetch', [BOOK])).waitFor({ state: 'detached' })
    const dialog = pageB.locator('[data-test="receive-confirm"]')
    const row = dialog.locator('[data-test="receive-aside-row"]', { hasText: 'глава.html → глава (локальная ' })
    await row.waitFor()
    assert((await dialog.locator('[data-test="receive-replaced"]').innerText()).includes('глава.html'), 'replaced files not shown')
    return { dialog, name: (await row.innerText()).split(' → ')[1] }
  }

  const first = await ask()
  await first.dialog.locator('[data-test="receive-cancel"]').click()
  await first.dialog.waitFor({ state: 'detached' })
  assert(JSON.stringify(await filesMatching(b, BOOK, /./)) === JSON.stringify(files), 'cancelling changed the files')
  assert(
    JSON.stringify(refs(path.join(b.library, '.git'), 'refs/heads/quorvel/')) === JSON.stringify(branches),
    'cancelling moved the branch',
  )
  assert((await editorOf(pageB, CHAPTER).innerText()).includes('черновик Б'), 'cancelling changed the tab')

  const second = await ask()
  await second.dialog.locator('[data-test="receive-go"]').click()
  await second.dialog.waitFor({ state: 'detached' })
  await pageB.locator('[data-test="toast"]', { hasText: `${BOOK}/${second.name}` }).waitFor()
  assert((await read(b, `${BOOK}/${second.name}`)).includes('черновик Б'), `the draft is not in ${second.name}`)
  const text = await read(b, CHAPTER)
  assert(text.includes('снова А') && !text.includes('черновик Б'), `after receiving: ${text}`)
  await waitFor('B tab reloaded', async () => (await editorOf(pageB, CHAPTER).innerText()).includes('снова А'))
}

async function resolveEachWay({ servers, a, b, pageA, pageB }) {
  // Keep both: the server's copy lands beside the book, a backup keeps the
  // server's head, and the book stays diverged.
  const before = backups(a).length
  await pushRefusedThenResolve(pageA, a, 'keep-both')
  await pageA.locator('[data-test="toast"]', { hasText: 'Книга остаётся в расхождении' }).waitFor()
  const siblings = await filesMatching(a, '.', /^Сад \(с сервера .*\/глава\.html$/)
  assert(Object.values(siblings).length === 1 && Object.values(siblings)[0].includes('от Б'), `siblings: ${JSON.stringify(siblings)}`)
  assert((await read(a, CHAPTER)).includes('от А'), 'keep-both left the book')
  assert(backups(a).length === before + 1, `backups after keep-both: ${backups(a)}`)
  await edit(pageA, a, ' после', 'расхождение')

  // Take the server's: typed text not yet saved is saved first and moved
  // aside with the rest of this computer's files; the tab shows the server's.
  await typeInto(pageA, CHAPTER, ' несохранённое', { save: false })
  await pushRefusedThenResolve(pageA, a, 'take-server')
  const text = await read(a, CHAPTER)
  assert(text.includes('от Б') && !text.includes('от А'), `after take-server: ${text}`)
  const aside = await filesMatching(a, BOOK, /локальная/)
  assert(Object.values(aside).some((t) => t.includes('несохранённое')), `moved aside: ${JSON.stringify(aside)}`)
  await waitFor('the tab reloaded', async () => (await editorOf(pageA, CHAPTER).innerText()).includes('от Б'))
  assert(backups(a).length === before + 2, `backups after take-server: ${backups(a)}`)

  // The first sends on top of the server's copy; the second, behind now,
  // has saved a change that no version holds yet, and fetches.
  await edit(pageA, a, ' снова А')
  await saveAndSend(pageA, 'Снова А')
  await receiveAfterAsking({ b, pageB })

  // Keep mine: both heads are kept as backups, one on the server too, and
  // the server's branch becomes this computer's.
  await edit(pageB, b, ' опять Б')
  await saveAndSend(pageB, 'Опять Б')
  await edit(pageA, a, ' моё')
  await saveAndSend(pageA, 'Моё', { send: false })
  const serverRefsBefore = Object.keys(refs(servers.GIT_REPO)).length
  await pushRefusedThenResolve(pageA, a, 'keep-mine')
  assert(backups(a).length === before + 4, `backups after keep-mine: ${backups(a)}`)
  const local = refs(path.join(a.library, '.git'), 'refs/heads/quorvel/')
  const remote = refs(servers.GIT_REPO, 'refs/heads/quorvel/')
  assert(Object.values(remote).some((h) => Object.values(local).includes(h)), `server ${JSON.stringify(remote)}, local ${JSON.stringify(local)}`)
  assert(Object.keys(refs(servers.GIT_REPO)).length > serverRefsBefore, 'no backup on the server')
  assert((await read(a, CHAPTER)).includes('моё'), 'keep-mine changed the files')
  await edit(pageA, a, ' ещё')
}

// Attaches `folder` through the server list; `mode` is left out for an
// empty folder, which offers none. Gives the new server's name.
async function attachFolder(page, folder, mode, check) {
  const list = await openRemoteList(page)
  await list.locator('[data-test="remote-attach"]').click()
  const dialog = page.locator('[data-test="attach-dialog"]')
  await dialog.locator('[data-test="attach-folder"]').fill(folder)
  await dialog.locator('[data-test="attach-inspect"]').click()
  await dialog.locator('[data-test="attach-record-folder"]').waitFor()
  const name = await dialog.locator('[data-test="attach-name"]').inputValue()
  if (check) await check(dialog)
  if (mode) await dialog.locator(`[data-test="attach-mode-${mode}"]`).check()
  if (mode === 'replace') await dialog.locator('[data-test="attach-confirm"]').check()
  await dialog.locator('[data-test="attach-submit"]').click()
  await dialog.waitFor({ state: 'detached' })
  const row = list.locator(`[data-test="remote-row"][data-name="${name}"]`)
  await row.waitFor()
  assert((await row.innerText()).includes('папка'), `row: ${await row.innerText()}`)
  return { list, row, name }
}

const closeList = async (list) => {
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })
}

// The first program makes an empty folder its server and sends two books
// there; the second attaches that folder in each mode in turn.
async function attachInEachMode({ a, b, pageA, pageB }) {
  const folder = path.join(path.dirname(a.dir), 'papka')
  await mkdir(folder, { recursive: true })
  await put(a, `${SECOND}/начало.html`, '<p>Роща</p>')
  await post(pageA, '/api/versions/watch', { path: SECOND })
  await saveVersion(pageA, SECOND, 'Роща')
  const attached = await attachFolder(pageA, folder, null, (d) => d.locator('[data-test="attach-empty"]').waitFor())
  await closeList(attached.list)
  await (await transfer(pageA, 'push', [BOOK, SECOND], attached.name)).waitFor({ state: 'detached' })

  // Each attach lists the folder's books against this computer's first.
  const again = async (mode, second) => {
    const listing = async (d) => {
      await d.locator(`[data-test="attach-path"][data-path="${SECOND}"]`, { hasText: second }).waitFor()
      await d.locator(`[data-test="attach-path"][data-path="${BOOK}"]`, { hasText: 'другая' }).waitFor()
    }
    const done = await attachFolder(pageB, folder, mode, listing)
    await done.row.locator('[data-test="remote-delete"]').click()
    await done.row.waitFor({ state: 'detached' })
    await closeList(done.list)
  }
  // Only attach: nothing changes on disk.
  const mine = await read(b, CHAPTER)
  await again('verify', 'у вас нет')
  assert((await readdir(b.library)).every((n) => n !== SECOND), 'verify wrote a book')
  assert((await read(b, CHAPTER)) === mine, 'verify changed a book')
  // Fetch what is missing: the second book appears; the first stays.
  await again('fill_missing', 'у вас нет')
  assert((await read(b, `${SECOND}/начало.html`)).includes('Роща'), 'fill_missing did not write the missing book')
  assert((await read(b, CHAPTER)) === mine, 'fill_missing changed a present book')
  // Replace: this computer's files are moved aside and the folder's written;
  // the open tab shows the folder's text.
  await again('replace', 'такая же')
  const replaced = await read(b, CHAPTER)
  assert(replaced.includes('моё') && !replaced.includes('опять Б'), `replaced: ${replaced}`)
  const aside = await filesMatching(b, BOOK, /локальная/)
  assert(Object.values(aside).some((t) => t.includes('опять Б')), `moved aside: ${JSON.stringify(aside)}`)
  await waitFor('B tab reloaded', async () => (await editorOf(pageB, CHAPTER).innerText()).includes('моё'))
}

export default async function syncTwo(page) {
  const rig = await startTwoPrograms()
  try {
    const { servers, a, b } = rig
    await put(a, CHAPTER, '<p>Начало</p>')
    await put(b, 'Черновики/заметка.html', '<p>Заметка</p>')
    const pageA = page
    const pageB = await page.context().newPage()
    await openApp(pageA, a.url)
    await openApp(pageB, b.url)
    await post(pageA, '/api/versions/watch', { path: BOOK })

    await addServer(pageA, servers, 'nas')
    await addServer(pageB, servers, 'oblako')
    await saveAutosave(pageA, { book: BOOK, server: 'nas' })
    await pushReceiveAndDiverge({ servers, a, b, pageA, pageB })
    await resolveEachWay({ servers, a, b, pageA, pageB })
    await attachInEachMode({ a, b, pageA, pageB })
  } finally {
    await rig.stop()
  }
}
