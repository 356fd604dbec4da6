// The versions and sync dialogs as a writer sees them, in a wide and in a
// narrow window: no label of their menus and dialogs is cut or spills over (a
// name cut short offers its whole text as a tooltip),
// questions read as paragraphs, every sync badge says something, a failure
// is never shown beside an "empty" message, and each finished action tells
// what it did. The book has a folder server (no password, so no keyring).
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { artifacts, assert, inPage, openApp, putDocument, waitFor } from './lib.mjs'

const BOOK = 'Роман'
const SERVER = 'papka'
const SIZES = [
  { width: 1400, height: 900 },
  { width: 1024, height: 700 },
]

const post = (page, url, body) =>
  inPage(page, url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

async function ok(page, url, body) {
  const r = await post(page, url, body)
  assert(!r?.status, `${url}: ${JSON.stringify(r)}`)
  return r
}

const shot = (page, size, name) =>
  page.screenshot({ path: path.join(artifacts, `versions-layout-${size.width}-${name}.png`) })

// Text that is cut or spills out of its box: every element holding text of
// its own whose content is wider than its box, and every placeholder wider
// than its field. Gives readable descriptions of the faults.
function cutTexts(page, root) {
  return root.evaluate((el) => {
    const faults = []
    const describe = (e) => `${e.tagName.toLowerCase()} "${(e.textContent || e.placeholder || '').trim().slice(0, 40)}"`
    const canvas = document.createElement('canvas').getContext('2d')
    for (const e of [el, ...el.querySelectorAll('*')]) {
      const style = getComputedStyle(e)
      if (style.display === 'none' || style.visibility === 'hidden' || !e.getClientRects().length) continue
      if (e.closest('.sr-only')) continue // read by screen readers only
      if (e.tagName === 'INPUT' && e.placeholder) {
        canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
        const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
        if (canvas.measureText(e.placeholder).width > room + 1) faults.push(`placeholder of ${describe(e)} (${room}px)`)
        continue
      }
      if (style.display === 'inline') continue
      // A name cut with an ellipsis is read whole in its tooltip.
      const tip = e.closest('[title]')?.getAttribute('title') ?? ''
      if (style.textOverflow === 'ellipsis' && e.textContent.trim() && tip.includes(e.textContent.trim())) continue
      const ownText = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())
      if (ownText && e.scrollWidth > e.clientWidth + 1) faults.push(`${describe(e)}: ${e.scrollWidth} > ${e.clientWidth}`)
      const r = e.getBoundingClientRect()
      if (ownText && (r.right > innerWidth + 1 || r.left < -1)) faults.push(`${describe(e)} is outside the window`)
    }
    return faults
  })
}

async function expectUncut(page, root, what) {
  const faults = await cutTexts(page, root)
  assert(faults.length === 0, `${what}: ${faults.join('; ')}`)
}

// The blocks of text inside a question, each at least `min` px wide.
async function expectParagraphs(root, what, min = 320) {
  const widths = await root.evaluate((el) =>
    [...el.children]
      .filter((c) => c.textContent.trim() && !c.querySelector('button'))
      .map((c) => [c.textContent.trim().slice(0, 30), Math.round(c.getBoundingClientRect().width)]),
  )
  assert(widths.length > 0, `${what}: no text`)
  const narrow = widths.filter(([, w]) => w < min)
  assert(narrow.length === 0, `${what}: narrow text ${JSON.stringify(narrow)}`)
}

async function showVersions(page) {
  if (!(await page.locator('[data-test="version-sidebar"]').isVisible())) await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="version-sidebar"]').waitFor()
}

async function showFiles(page) {
  if (!(await page.locator(`[data-test="tree-row"][data-path="${BOOK}"]`).isVisible())) await page.locator('[data-test="rail-files"]').click()
}

const menu = (page) => page.locator('[data-test="context-menu"]')

async function closeMenu(page) {
  await page.keyboard.press('Escape')
  await page.mouse.click(5, page.viewportSize().height - 5)
  await menu(page).waitFor({ state: 'detached' })
}

async function menusAt(page, size) {
  await showFiles(page)
  await page.locator(`[data-test="tree-row"][data-path="${BOOK}"]`).click({ button: 'right' })
  await menu(page).locator('[data-action="version-submenu"]').hover()
  await menu(page).locator('[data-submenu]').waitFor()
  await menu(page).locator('[data-action="version-prune"]').waitFor()
  await shot(page, size, 'tree-menu')
  await expectUncut(page, menu(page), `files menu at ${size.width}`)
  await closeMenu(page)

  await showVersions(page)
  await page.locator(`[data-test="version-row"][data-path="${BOOK}"]`).click({ button: 'right' })
  await menu(page).locator('[data-action="version-discard"]').waitFor()
  await expectUncut(page, menu(page), `row menu at ${size.width}`)
  await closeMenu(page)
}

async function historyAt(page, size) {
  await page.locator(`[data-test="version-row"][data-path="${BOOK}"]`).click()
  const dialog = page.locator('[data-test="version-history"]')
  await dialog.locator('[data-test="history-row"]').nth(2).waitFor()
  // A server is registered, so the footer has its status button too.
  await dialog.locator('button', { hasText: 'Обновить статусы' }).waitFor()
  const hint = dialog.locator('[data-test="history-hint"]')
  const box = await hint.boundingBox()
  assert(box && box.width > 400 && box.height < 40, `the hint is a line, not a column: ${JSON.stringify(box)}`)
  // The footer leaves the list its room: every row shows without scrolling.
  const list = await dialog.locator('[data-test="history-row"]').first().evaluate((row) => [row.parentElement.scrollHeight, row.parentElement.clientHeight])
  assert(list[0] <= list[1] + 1, `the list scrolls: ${list}`)
  await expectUncut(page, dialog, `history at ${size.width}`)

  await dialog.locator('[data-test="history-row"]').nth(2).locator('[data-test="history-restore"]').click()
  await expectParagraphs(dialog.locator('[data-test="restore-question"]'), `restore question at ${size.width}`)
  await shot(page, size, 'restore-question')
  await dialog.locator('[data-test="restore-question"] button', { hasText: 'Отмена' }).click()
  await dialog.locator('[data-test="history-row"]').nth(2).locator('[data-test="history-delete"]').click()
  await expectParagraphs(dialog.locator('[data-test="delete-question"]'), `delete question at ${size.width}`)
  await expectUncut(page, dialog, `history with a question at ${size.width}`)
  await shot(page, size, 'delete-question')
  await dialog.locator('[data-test="delete-question"] button', { hasText: 'Отмена' }).click()
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })
}

async function allVersionsAt(page, size) {
  await page.locator('[data-test="versions-all-versions"]').click()
  const dialog = page.locator('[data-test="version-all"]')
  await dialog.locator('[data-test="all-row"]').first().waitFor()
  await expectUncut(page, dialog, `all versions at ${size.width}`)
  await shot(page, size, 'all-versions')
  await dialog.locator('button', { hasText: 'Закрыть' }).click()
  await dialog.waitFor({ state: 'detached' })
}

async function serversAt(page, size) {
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.locator(`[data-test="remote-row"][data-name="${SERVER}"]`).waitFor()
  await expectUncut(page, list, `server list at ${size.width}`)
  await list.locator('[data-test="remote-add"]').click()
  const form = page.locator('[data-test="server-form"]')
  for (const label of ['Название', 'Адрес', 'Логин', 'Пароль', 'Префикс']) await form.locator('label', { hasText: label }).waitFor()
  await expectUncut(page, form, `server form at ${size.width}`)
  await shot(page, size, 'server-form')
  await form.locator('button', { hasText: 'Отмена' }).click()
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })
}

async function serverHistoryAt(page, size) {
  await page.locator('[data-test="versions-fetch"]').click()
  const transfer = page.locator('[data-test="transfer-dialog"][data-mode="fetch"]')
  await transfer.locator('[data-test="transfer-server"]').selectOption(SERVER)
  await transfer.locator(`[data-test="transfer-row"][data-path="${BOOK}"] [data-test="transfer-history"]`).click()
  const history = page.locator('[data-test="remote-history"]')
  await history.locator('[data-test="remote-version"]').first().waitFor()
  await expectUncut(page, history, `server history at ${size.width}`)
  const buttons = await history.locator('[data-test="remote-history-actions"] button').evaluateAll((bs) =>
    bs.map((b) => ({ text: b.textContent.trim(), height: Math.round(b.getBoundingClientRect().height), top: Math.round(b.getBoundingClientRect().top) })),
  )
  assert(new Set(buttons.map((b) => b.height)).size === 1, `footer buttons of one size: ${JSON.stringify(buttons)}`)
  // The comparisons share a line; in a wide window "Закрыть" joins them.
  const lines = new Set(buttons.map((b) => b.top)).size
  const compareLines = new Set(buttons.filter((b) => b.text.startsWith('Сравнить')).map((b) => b.top)).size
  assert(compareLines === 1 && (size.width < 1200 || lines === 1), `footer buttons in line: ${JSON.stringify(buttons)}`)
  await shot(page, size, 'server-history')
  await history.locator('button', { hasText: 'Закрыть' }).click()
  await history.waitFor({ state: 'detached' })
  await transfer.locator('button', { hasText: 'Отмена' }).click()
  await transfer.waitFor({ state: 'detached' })
}

// Every sync badge says something and none is the black neutral dot.
async function badgeAt(page, size) {
  await page.locator('[data-test="versions-refresh"]').click()
  const badge = page.locator(`[data-test="version-row"][data-path="${BOOK}"] [data-test="row-sync"]`)
  await waitFor('the sync badge', async () => (await badge.innerText()) === 'отправлено')
  assert(await badge.getAttribute('title'), 'the badge has a tooltip')
  assert(!(await badge.evaluate((b) => b.classList.contains('badge-neutral'))), 'a muted badge')
  await expectUncut(page, page.locator('[data-test="version-sidebar"]'), `sidebar at ${size.width}`)
  await shot(page, size, 'sidebar')
}

// With the program out of reach, a list says it could not be read and never
// that it is empty; the sidebar's refresh tells its failure too.
async function failures(page) {
  await page.route('**/api/**', (route) => route.abort())
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.locator('[data-test="remote-list-alert"]', { hasText: 'Не удалось связаться' }).waitFor()
  assert((await list.locator('[data-test="remote-list-empty"]').count()) === 0, 'an empty list beside the failure')
  await list.locator('button', { hasText: 'Закрыть' }).click()

  await page.locator('[data-test="versions-push"]').click()
  const transfer = page.locator('[data-test="transfer-dialog"]')
  await transfer.locator('[data-test="transfer-alert"]').waitFor()
  assert(!(await transfer.innerText()).includes('Нечего отправлять.'), '"Нечего отправлять." beside the failure')
  await transfer.locator('button', { hasText: 'Отмена' }).click()

  await page.locator('[data-test="versions-refresh"]').click()
  await page.locator('[data-test="versions-error"]', { hasText: 'Не удалось связаться' }).waitFor()
  await page.unroute('**/api/**')
  await page.locator('[data-test="versions-refresh"]').click()
  await page.locator('[data-test="versions-error"]').waitFor({ state: 'detached' })
}

// A password with no system keyring: the form says what to do and keeps
// what was typed.
async function noKeyring(page) {
  if (process.env.DBUS_SESSION_BUS_ADDRESS) return
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.locator('[data-test="remote-add"]').click()
  const form = page.locator('[data-test="server-form"]')
  await form.locator('[data-test="server-name"]').fill('nas')
  await form.locator('[data-test="server-url"]').fill('http://127.0.0.1:9/lib.git')
  await form.locator('[data-test="server-secret"]').fill('s3cret-word')
  await form.locator('[data-test="server-save"]').click()
  const alert = form.locator('[data-test="server-form-alert"]')
  await alert.waitFor()
  const text = await alert.innerText()
  assert(text.includes('Secret Service') && !text.includes('менее защищённое'), `keyring advice: ${text}`)
  assert((await form.locator('[data-test="server-secret"]').inputValue()) === 's3cret-word', 'the typed password was kept')
  assert(!(await page.content()).includes('s3cret-word'), 'the password is not in the markup')
  await form.locator('button', { hasText: 'Отмена' }).click()
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })
}

// Each notice is read and then closed, as a writer clears it out of the way.
async function readToast(page, text) {
  const t = page.locator('[data-test="toast"]', { hasText: text })
  await t.waitFor()
  await t.locator('button[aria-label="Закрыть"]').click()
}

// Saving, sending and restoring end with a notice of what was done.
async function notices(page) {
  await putDocument(`${BOOK}/глава.html`, '<p>Четвёртый вариант</p>')
  await showFiles(page)
  await page.locator(`[data-test="tree-row"][data-path="${BOOK}"] [title="Сохранить текущую версию"]`).click()
  const save = page.locator('[data-test="version-save-dialog"]')
  await save.locator('[data-test="version-title"]').fill('Четвёртая')
  await save.locator('[data-test="version-save"]').click()
  await readToast(page, `Версия «Четвёртая» сохранена: ${BOOK}.`)

  await showVersions(page)
  await page.locator('[data-test="versions-push"]').click()
  const transfer = page.locator('[data-test="transfer-dialog"][data-mode="push"]')
  await transfer.locator('[data-test="transfer-server"]').selectOption(SERVER)
  await transfer.locator(`[data-test="transfer-row"][data-path="${BOOK}"] input`).check()
  await transfer.locator('[data-test="transfer-go"]').click()
  await transfer.waitFor({ state: 'detached' })
  await readToast(page, `Отправлено на сервер «${SERVER}»: ${BOOK}.`)

  await putDocument(`${BOOK}/глава.html`, '<p>Пятый вариант</p>')
  await page.locator('[data-test="versions-refresh"]').click()
  await page.locator(`[data-test="version-row"][data-path="${BOOK}"]`).click()
  const dialog = page.locator('[data-test="version-history"]')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Первая' }).locator('[data-test="history-restore"]').click()
  await dialog.locator('[data-test="restore-confirm"]').click()
  const notice = dialog.locator('[data-test="history-notice"]')
  await notice.waitFor()
  const said = await notice.innerText()
  assert(said.includes('Версия «Первая» возвращена. Прежние файлы сохранены как отдельная версия.'), `restore notice: ${said}`)
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })
}

// A backup deleted while it is open closes with it: nothing is offered from
// it any more.
async function reclaimOpenedBackup(page, size) {
  await ok(page, '/api/versions/prune', { path: BOOK, policy: { mode: 'keep', keep: 1 } })
  await showFiles(page)
  await page.locator(`[data-test="tree-row"][data-path="${BOOK}"]`).click({ button: 'right' })
  await menu(page).locator('[data-action="version-submenu"]').hover()
  await menu(page).locator('[data-action="version-reclaim"]').click()
  const reclaim = page.locator('[data-test="version-reclaim"]')
  await reclaim.locator('[data-test="backup-open"]').first().click()
  await reclaim.locator('[data-test="backup-restore"]').first().click()
  await expectParagraphs(reclaim.locator('[data-test="backup-question"]'), `backup question at ${size.width}`)
  await expectUncut(page, reclaim, `reclaim at ${size.width}`)
  await shot(page, size, 'backup-question')
  for (const box of await reclaim.locator('[data-test="backup-choose"]').all()) await box.check()
  await reclaim.locator('[data-test="reclaim-run"]').click()
  await reclaim.locator('[data-test="reclaim-result"]').waitFor()
  await reclaim.locator('[data-test="reclaim-empty"]').waitFor()
  assert((await reclaim.locator('[data-test="backup-opened"]').count()) === 0, 'the deleted backup is still open')
  assert((await reclaim.locator('[data-test="backup-question"]').count()) === 0, 'a restore from the deleted backup is still asked')
  await reclaim.locator('button', { hasText: 'Закрыть' }).click()
}

export default async function versionsLayout(page, baseURL) {
  await putDocument(`${BOOK}/глава.html`, '<p>Первый вариант</p>')
  await putDocument(`${BOOK}/заметки.html`, '<p>Заметки</p>')
  await openApp(page, baseURL)
  await ok(page, '/api/versions/watch', { path: BOOK })
  await ok(page, '/api/versions', { path: BOOK, title: 'Первая' })
  for (const [n, title] of [['Второй', 'Вторая'], ['Третий', 'Третья']]) {
    await putDocument(`${BOOK}/глава.html`, `<p>${n} вариант</p>`)
    await ok(page, '/api/versions', { path: BOOK, title })
  }
  const folder = path.join(process.env.QUORVEL_E2E_ROOT, 'server-folder')
  await mkdir(folder, { recursive: true })
  await ok(page, '/api/remotes', { name: SERVER, url: folder })
  await ok(page, '/api/versions/push', { remote: SERVER, paths: [BOOK] })
  // A change no version holds yet, so that the book's row shows.
  await putDocument(`${BOOK}/заметки.html`, '<p>Заметки, дополненные</p>')

  for (const size of SIZES) {
    await page.setViewportSize(size)
    await showVersions(page)
    await badgeAt(page, size)
    await menusAt(page, size)
    await showVersions(page)
    await historyAt(page, size)
    await allVersionsAt(page, size)
    await serversAt(page, size)
    await serverHistoryAt(page, size)
  }
  await showVersions(page)
  await failures(page)
  await noKeyring(page)
  await notices(page)
  await page.setViewportSize(SIZES[1])
  await reclaimOpenedBackup(page, SIZES[1])
  // The page tests share one library: the server goes, the book may stay.
  const gone = await inPage(page, `/api/remotes/${SERVER}`, { method: 'DELETE' })
  assert(!gone?.status, `removing the server: ${JSON.stringify(gone)}`)
}
