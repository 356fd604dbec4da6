import { rm } from 'node:fs/promises'
import path from 'node:path'
import { assert, artifacts, editorOf, inPage, libraryDir, noticesOver, openApp, openFromTree, putDocument, waitFor } from './lib.mjs'

const BOOK = 'История уведомлений'
const CHAPTER = `${BOOK}/глава.html`
const LOST = 'Пропавшая папка'
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const tab = (page, rel) => page.locator(`[data-test="tab"][data-path="${rel}"]`)
const failed = (page, name) => page.locator('[data-test="toast"]', { hasText: `Не удалось сохранить «${name}»` })

// Types into an open document and saves it after its folder went away
// behind the page's back: the save fails and says so in a notice that stays.
async function failSave(page, rel) {
  await tab(page, rel).click()
  await editorOf(page, rel).click()
  await page.keyboard.press('End')
  await page.keyboard.type(' правка')
  await page.keyboard.press('Control+s')
  await failed(page, path.basename(rel)).waitFor()
}

// A failed-save notice goes when its tab is closed with «Не сохранять», and
// the notices that stay never lie over the history dialog's controls (☆,
// «Вернуть», «Удалить» of its rows), at both window sizes.
export default async function noticeTab(page, baseURL) {
  await putDocument(CHAPTER, '<p>Первый вариант.</p>')
  for (const name of ['первая.html', 'вторая.html', 'третья.html']) await putDocument(`${LOST}/${name}`, '<p>Текст.</p>')
  await page.setViewportSize({ width: 1024, height: 700 })
  await openApp(page, baseURL)
  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  // Enough versions for the history to fill its height with rows.
  for (let i = 1; i <= 14; i++) {
    await putDocument(CHAPTER, `<p>Вариант ${i}.</p>`)
    const saved = await inPage(page, '/api/versions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: BOOK, title: `Вариант ${i}` }),
    })
    assert(!saved?.status, `saving version ${i}: ${saved?.status}`)
  }

  for (const name of ['первая.html', 'вторая.html', 'третья.html']) await openFromTree(page, `${LOST}/${name}`)
  await rm(path.join(libraryDir(), LOST), { recursive: true })
  for (const name of ['первая.html', 'вторая.html', 'третья.html']) await failSave(page, `${LOST}/${name}`)

  // «Не сохранять» closes the tab, and its notice goes with it.
  await tab(page, `${LOST}/вторая.html`).click()
  await page.keyboard.press('Control+w')
  await page.locator('[data-test="dialog"] [data-test="dialog-button"]', { hasText: 'Не сохранять' }).click()
  await tab(page, `${LOST}/вторая.html`).waitFor({ state: 'detached' })
  await failed(page, 'вторая.html').waitFor({ state: 'detached' })
  assert((await failed(page, 'первая.html').count()) === 1 && (await failed(page, 'третья.html').count()) === 1, 'the other notices went too')

  // The history of the book with the two notices still shown.
  await row(page, BOOK).click({ button: 'right' })
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-history"]').click()
  const history = page.locator('[data-test="version-history"]')
  await history.locator('[data-test="history-row"]').nth(10).waitFor()
  for (const [width, height] of [
    [1400, 900],
    [1024, 700],
  ]) {
    await page.setViewportSize({ width, height })
    await waitFor(`the notices off the history's controls at ${width}×${height}`, async () => {
      const hits = await noticesOver(page, '[data-test="version-history"]')
      if (hits.length) throw new Error(`covered: ${hits.join(', ')}`)
      return true
    })
    if (width === 1400) {
      // There is room at the dialog's right: the notices stand there, on
      // top and readable, clear of the dialog.
      await waitFor('the notices beside the history at 1400×900', () =>
        page.evaluate(() => {
          const box = document.querySelector('[data-test="version-history"] .modal-box').getBoundingClientRect()
          return [...document.querySelectorAll('[data-test="toast"]')].every((t) => {
            const r = t.getBoundingClientRect()
            const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
            return r.left > box.right && !!top?.closest('[data-test="toast"]')
          })
        }),
      )
    }
    await page.screenshot({ path: path.join(artifacts, `notice-tab-history-${width}.png`) })
  }
  // The question a row's «Удалить» asks is free too.
  await history.locator('[data-test="history-delete"]').first().click()
  await history.locator('[data-test="delete-question"]').waitFor()
  await waitFor('the notices off the delete question', async () => (await noticesOver(page, '[data-test="version-history"]')).length === 0)
  await page.keyboard.press('Escape')
  await history.locator('[data-test="delete-question"]').waitFor({ state: 'detached' })
  await page.keyboard.press('Escape')
  await history.waitFor({ state: 'detached' })

  // With the dialog gone the notices are on top again, and close.
  const first = failed(page, 'первая.html')
  await first.getByRole('button', { name: 'Закрыть' }).click()
  await first.waitFor({ state: 'detached' })
}
