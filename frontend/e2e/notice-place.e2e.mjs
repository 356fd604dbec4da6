import path from 'node:path'
import { artifacts, assert, inPage, noticesOver, openApp, putDocument, shootAtBothSizes, waitFor } from './lib.mjs'

const BOOK = 'Уведомления'
const CHAPTER = `${BOOK}/глава.html`
// A folder the watched book is dragged onto: the long refusal is the tall notice.
const SHELF = 'Полка уведомлений'
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)

// A notice shown as "Все версии" opens in a small window leaves the dialog's
// buttons free ("Закрыть", the ✕, the pages), at both window sizes.
export default async function noticePlace(page, baseURL) {
  await putDocument(CHAPTER, '<p>Первый вариант.</p>')
  await putDocument(`${SHELF}/заметка.html`, '<p>Заметка.</p>')
  await page.setViewportSize({ width: 1024, height: 700 })
  await openApp(page, baseURL)
  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  const save = page.locator('[data-test="version-save-dialog"]')
  await save.locator('[data-test="version-title"]').fill('Первая')
  await save.locator('[data-test="version-save"]').click()
  await save.waitFor({ state: 'detached' })
  // Enough versions for "Все версии" to fill its height.
  for (let i = 2; i <= 12; i++) {
    await putDocument(CHAPTER, `<p>Вариант ${i}.</p>`)
    const saved = await inPage(page, '/api/versions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: BOOK, title: `Вариант ${i}` }),
    })
    assert(!saved?.status, `saving version ${i}: ${saved?.status}`)
  }
  await putDocument(CHAPTER, '<p>Правка.</p>')

  // "Вернуть последнюю версию" says so in a success notice for 8 s.
  await page.locator('[data-test="rail-versions"]').click()
  await page.locator(`[data-test="version-row"][data-path="${BOOK}"]`).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [data-action="version-discard"]').click()
  await page.locator('[data-test="version-confirm-ok"]').click()
  const notice = page.locator('[data-test="toast"]', { hasText: 'Последняя версия возвращена' })
  await notice.waitFor()

  await page.locator('[data-test="versions-all-versions"]').click()
  const all = page.locator('[data-test="version-all"]')
  await all.locator('[data-test="all-row"]').first().waitFor()
  await waitFor('the notice off the dialog’s buttons', async () => (await noticesOver(page, '[data-test="version-all"]')).length === 0)
  assert(await notice.isVisible(), 'the notice is gone')
  await shootAtBothSizes(page, 'notice-place')
  await page.setViewportSize({ width: 1024, height: 700 })
  // The notice finds its place again at the next frame after the window changes size.
  await waitFor('the notice off the dialog’s buttons after the resize', async () => (await noticesOver(page, '[data-test="version-all"]')).length === 0)
  assert(await notice.isVisible(), 'the notice went before the check after the resize')
  await all.getByRole('button', { name: 'Закрыть', exact: true }).click()
  await all.waitFor({ state: 'detached' })

  // A notice of many lines in a window of 800×600 over "Все версии" whose
  // title filter leaves no row: no place beside both the dialog's ✕ at its
  // top and its "Закрыть" below. The row that answers the dialog stays free.
  // The writer closes the notices still shown from before, so the tall one
  // stands alone (how long the others stay depends on how fast this ran).
  const shown = page.locator('[data-test="toast"]')
  // One may fade on its own between the count and the click.
  while ((await shown.count()) > 0)
    await shown.first().getByRole('button', { name: 'Закрыть' }).click({ timeout: 1000 }).catch(() => {})
  await page.setViewportSize({ width: 800, height: 600 })
  await page.locator('[data-test="rail-files"]').click()
  await row(page, BOOK).dragTo(row(page, SHELF))
  const tall = page.locator('[data-test="toast"]', { hasText: 'Книгу под версиями можно переименовать' })
  await tall.waitFor()
  await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="versions-all-versions"]').click()
  await all.locator('[data-test="all-row"]').first().waitFor()
  await all.locator('[data-test="all-title"]').fill('Такой версии нет')
  await all.locator('[data-test="all-row"]').first().waitFor({ state: 'detached' })
  const answers = '[data-test="version-all"] .modal-action'
  await waitFor('the notice off the dialog’s button row at 800×600', async () => (await noticesOver(page, answers)).length === 0)
  assert(await tall.isVisible(), 'the tall notice is gone')
  await page.screenshot({ path: path.join(artifacts, 'notice-place-tall-800.png') })
  await all.getByRole('button', { name: 'Закрыть', exact: true }).click()
  await all.waitFor({ state: 'detached' })
}
