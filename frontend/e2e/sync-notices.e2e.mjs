// Two programs share one folder server. What the writer is told, and what
// the file tree shows, after the steps that rewrite a book from the server:
// attaching the folder with «Получить недостающее» lists the new book; each
// divergence choice ends with a notice of what happened and clears the
// refused transfer's alert; files set aside by «Взять серверную версию» or
// by receiving show in the open folder at once.
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { assert, shootAtBothSizes, editorOf, inPage, openApp, waitFor } from './lib.mjs'
import { startTwoPrograms } from './two-programs.mjs'

const BOOK = 'Сад'
const CHAPTER = `${BOOK}/глава.html`
const ASIDE = /^Сад\/глава \(локальная [^/]*\.html$/

const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const toast = (page, text) => page.locator('[data-test="toast"]', { hasText: text })
const post = (page, url, body) =>
  inPage(page, url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

async function saveVersion(page, title) {
  const r = await post(page, '/api/versions', { path: BOOK, title })
  assert(!r?.status, `saving a version: ${JSON.stringify(r)}`)
}

const shoot = shootAtBothSizes

async function showFiles(page) {
  if (!(await page.locator('[data-test="tree-row"]').first().isVisible())) await page.locator('[data-test="rail-files"]').click()
}

async function showVersions(page) {
  if (!(await page.locator('[data-test="version-sidebar"]').isVisible())) await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="version-sidebar"]').waitFor()
}

// The book's folder open in the tree, the chapter open in a tab, typed at
// its end and saved.
async function typeInto(page, text) {
  await showFiles(page)
  if (!(await row(page, CHAPTER).isVisible())) await row(page, BOOK).click()
  const editor = editorOf(page, CHAPTER)
  if (!(await editor.isVisible())) await row(page, CHAPTER).dblclick()
  // Into the text's last block, as a writer does: a notice of the step
  // before (the received one stays 30 s) may cover the middle of the page.
  await editor.locator(':scope > *').last().click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(text)
  await page.keyboard.press('Control+s')
  await page.locator(`[data-test="tab"][data-path="${CHAPTER}"][data-dirty="false"]`).waitFor()
}

async function transfer(page, mode, server) {
  await showVersions(page)
  await page.locator(`[data-test="versions-${mode}"]`).click()
  const dialog = page.locator(`[data-test="transfer-dialog"][data-mode="${mode}"]`)
  await dialog.locator('[data-test="transfer-server"]').selectOption(server)
  await dialog.locator(`[data-test="transfer-row"][data-path="${BOOK}"] input`).check()
  await dialog.locator('[data-test="transfer-go"]').click()
  return dialog
}

async function attach(page, folder, mode) {
  await showVersions(page)
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.locator('[data-test="remote-attach"]').click()
  const dialog = page.locator('[data-test="attach-dialog"]')
  await dialog.locator('[data-test="attach-folder"]').fill(folder)
  await dialog.locator('[data-test="attach-inspect"]').click()
  await dialog.locator('[data-test="attach-record-folder"]').waitFor()
  const name = await dialog.locator('[data-test="attach-name"]').inputValue()
  if (mode) await dialog.locator(`[data-test="attach-mode-${mode}"]`).check()
  await dialog.locator('[data-test="attach-submit"]').click()
  await dialog.waitFor({ state: 'detached' })
  return { list, name }
}

const closeList = async (list) => {
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })
}

const asideRows = (page) =>
  page.locator('[data-test="tree-row"]').evaluateAll((rows, re) => rows.map((r) => r.dataset.path).filter((p) => new RegExp(re).test(p)), ASIDE.source)

// A push refused by the server, answered with `choice`: the notice says
// what happened, and the transfer dialog still open under it no longer
// shows the refusal.
async function pushAndChoose(page, server, choice, notice) {
  const dialog = await transfer(page, 'push', server)
  const refusal = dialog.locator('[data-test="transfer-alert"]')
  await refusal.waitFor()
  const conflict = page.locator('[data-test="conflict-dialog"]')
  await conflict.locator(`[data-test="conflict-${choice}"]`).check()
  if (choice === 'keep-mine') await conflict.locator('[data-test="conflict-confirm"]').check()
  await conflict.locator('[data-test="conflict-go"]').click()
  await conflict.waitFor({ state: 'detached' })
  const said = toast(page, notice)
  await said.waitFor()
  await refusal.waitFor({ state: 'detached' })
  await shoot(page, `divergence-${choice}`)
  await dialog.locator('button', { hasText: 'Отмена' }).click()
  await dialog.waitFor({ state: 'detached' })
  return (await said.locator('[data-test="toast-text"]').innerText()).trim()
}

export default async function syncNotices(page) {
  const rig = await startTwoPrograms('notices')
  try {
    const { a, b } = rig
    await mkdir(path.join(a.library, BOOK), { recursive: true })
    await writeFile(path.join(a.library, CHAPTER), '<p>Начало</p>')
    await mkdir(path.join(b.library, 'Черновики'), { recursive: true })
    await writeFile(path.join(b.library, 'Черновики/заметка.html'), '<p>Заметка</p>')
    const pageA = page
    const pageB = await page.context().newPage()
    await openApp(pageA, a.url)
    await openApp(pageB, b.url)
    await post(pageA, '/api/versions/watch', { path: BOOK })
    await saveVersion(pageA, 'Первая')

    // The first program makes an empty folder its server and sends the book.
    const folder = path.join(path.dirname(a.dir), 'papka-notices')
    await mkdir(folder, { recursive: true })
    const onA = await attach(pageA, folder, null)
    await closeList(onA.list)
    await (await transfer(pageA, 'push', onA.name)).waitFor({ state: 'detached' })

    // The second attaches it and gets what it is missing: the book shows in
    // its tree without «Обновить».
    const onB = await attach(pageB, folder, 'fill_missing')
    await closeList(onB.list)
    await showFiles(pageB)
    await row(pageB, BOOK).waitFor()

    // Both change the book; the second sends first.
    await typeInto(pageB, ' от Б')
    await saveVersion(pageB, 'Б')
    await (await transfer(pageB, 'push', onB.name)).waitFor({ state: 'detached' })
    await typeInto(pageA, ' от А')
    await saveVersion(pageA, 'А')

    // Take the server's: this computer's chapter is set aside, named in the
    // notice and listed in the open folder at once.
    const taken = await pushAndChoose(pageA, onA.name, 'take-server', 'Взята версия с сервера')
    await showFiles(pageA)
    await waitFor('the set-aside chapter in the tree', async () => (await asideRows(pageA)).length === 1)
    const [aside] = await asideRows(pageA)
    assert(taken.includes(`${CHAPTER} → ${aside}`), `the notice does not name ${aside}: ${taken}`)
    await waitFor('the tab shows the server text', async () => (await editorOf(pageA, CHAPTER).innerText()).includes('от Б'))

    // Receiving the server's newer copy over a saved change: the set-aside
    // file shows in the open folder at once.
    await typeInto(pageB, ' снова Б')
    await saveVersion(pageB, 'Снова Б')
    await (await transfer(pageB, 'push', onB.name)).waitFor({ state: 'detached' })
    await typeInto(pageA, ' черновик')
    await (await transfer(pageA, 'fetch', onA.name)).waitFor({ state: 'detached' })
    const receive = pageA.locator('[data-test="receive-confirm"]')
    await receive.locator('[data-test="receive-go"]').click()
    await receive.waitFor({ state: 'detached' })
    const received = toast(pageA, 'Новая версия получена с сервера')
    await received.waitFor()
    // Every file the notice names as set aside is listed, and nothing else
    // of the kind: the one set aside before was moved aside again.
    const named = (await received.locator('[data-test="toast-text"]').innerText())
      .split('\n')
      .filter((l) => l.includes(' → '))
      .map((l) => l.split(' → ')[1].trim())
      .sort()
    assert(named.length === 2, `set aside on receiving: ${named}`)
    await showFiles(pageA)
    await waitFor('the set-aside files in the tree', async () => JSON.stringify((await asideRows(pageA)).sort()) === JSON.stringify(named))
    await shoot(pageA, 'received')

    // Keep mine: the first sends on top, the second has its own version.
    await typeInto(pageA, ' моё')
    await saveVersion(pageA, 'Моё')
    await (await transfer(pageA, 'push', onA.name)).waitFor({ state: 'detached' })
    await typeInto(pageB, ' опять Б')
    await saveVersion(pageB, 'Опять Б')
    const kept = await pushAndChoose(pageB, onB.name, 'keep-mine', 'Оставлена ваша версия')
    assert(kept.includes(`«${onB.name}»`), `keep-mine notice: ${kept}`)
  } finally {
    await rig.stop()
  }
}
