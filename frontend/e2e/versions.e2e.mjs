import { assert, editorOf, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'

const BOOK = 'Сад'
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)

async function versionsMenu(page, rel, action) {
  await row(page, rel).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator(`[data-action="${action}"]`).click()
}

// Requests from inside the page carry the library epoch like the page's own.
const inPage = (page, url) =>
  page.evaluate(async (u) => {
    const r = await fetch(u)
    return r.ok ? r.json() : { status: r.status }
  }, url)

const history = (page) => inPage(page, `/api/versions?path=${encodeURIComponent(BOOK)}&page=0&perPage=0`)

// A book goes under versions from the files panel; versions are saved with
// exclusions, browsed, compared, restored over a tab with unsaved edits,
// pruned, and the backup the prune left is reclaimed.
export default async function versions(page, baseURL) {
  await putDocument(`${BOOK}/глава.html`, '<p>Первый вариант</p>')
  await putDocument(`${BOOK}/черновики/набросок.html`, '<p>Набросок</p>')
  await openApp(page, baseURL)

  // Tracking from the tree's menu marks the book.
  await versionsMenu(page, BOOK, 'version-track')
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()

  // Something new to save, then the save dialog with an exclusion.
  await putDocument(`${BOOK}/глава.html`, '<p>Второй вариант</p>')
  await versionsMenu(page, BOOK, 'version-save')
  const save = page.locator('[data-test="version-save-dialog"]')
  await save.locator('[data-test="version-title"]').waitFor()
  await save.locator('[data-test="rules-toggle"]').click()
  await save.locator('[data-test="add-exclusion"]').click()
  await save.locator(`[data-test="candidate"][data-path="${BOOK}/черновики"] input`).check()
  await save.locator('[data-test="picker-add"]').click()
  await save.locator('[data-test="exclusion"]', { hasText: 'черновики' }).waitFor()
  await save.locator('[data-test="version-title"]').fill('Первая')
  await save.locator('[data-test="version-save"]').click()
  await save.waitFor({ state: 'detached' })
  const rules = await inPage(page, `/api/versions/exclusions?path=${encodeURIComponent(BOOK)}`)
  assert(JSON.stringify(rules.exclude) === '["черновики"]', `rules: ${JSON.stringify(rules)}`)
  if (!(await row(page, `${BOOK}/черновики`).isVisible())) await row(page, BOOK).click()
  await row(page, `${BOOK}/черновики`).locator('[title="Не отслеживается"]').waitFor()

  // A second version through the tree's own button.
  await putDocument(`${BOOK}/глава.html`, '<p>Третий вариант</p>')
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  await save.locator('[data-test="version-title"]').fill('Вторая')
  await save.locator('[data-test="version-save"]').click()
  await save.waitFor({ state: 'detached' })
  const saved = await history(page)
  assert(saved.length >= 2 && saved[0].title === 'Вторая', `history: ${JSON.stringify(saved.map((v) => v.title))}`)

  // The history lists them; two ticked are compared older to newer.
  await versionsMenu(page, BOOK, 'version-history')
  const dialog = page.locator('[data-test="version-history"]')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Первая' }).waitFor()
  assert((await dialog.locator('[data-test="history-row"]').first().locator('[data-test="history-delete"]').count()) === 0, 'the head row offers no delete')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Вторая' }).click()
  await dialog.locator('[data-test="history-row"]', { hasText: 'Первая' }).click()
  await dialog.locator('[data-test="compare-two"]').click()
  const diff = page.locator('[data-test="compare-modal"] [data-test="version-diff"]')
  await diff.locator(`[data-test="diff-file"][data-path="глава.html"]`).waitFor()
  const added = await diff.locator('[data-op="add"]').allInnerTexts()
  assert(added.some((t) => t.includes('Третий вариант')), `older to newer: ${added}`)
  await page.locator('[data-test="compare-close"]').click()
  await dialog.locator('[data-test="compare-close"]').waitFor({ state: 'detached' })
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })

  // Restoring with unsaved edits in an open tab: the edit reaches the disk
  // (and so the safety version) before the files are replaced, and the tab
  // then shows the restored text.
  await openFromTree(page, `${BOOK}/глава.html`)
  await editorOf(page, `${BOOK}/глава.html`).click()
  await page.keyboard.press('End')
  await page.keyboard.type(' правка')
  await page.locator(`[data-test="tab"][data-path="${BOOK}/глава.html"][data-dirty="true"]`).waitFor()
  await page.locator(`[data-test="tab"][data-path="${BOOK}/глава.html"] [data-test="tab-history"]`).click()
  // The tab's history button saved the tab first.
  await page.locator(`[data-test="tab"][data-path="${BOOK}/глава.html"][data-dirty="false"]`).waitFor()
  assert(String(await readDocument(`${BOOK}/глава.html`)).includes('правка'), 'the tab was saved before its history opened')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Первая' }).waitFor()
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await editorOf(page, `${BOOK}/глава.html`).click()
  await page.keyboard.press('End')
  await page.keyboard.type(' ещё')
  await page.locator(`[data-test="tab"][data-path="${BOOK}/глава.html"][data-dirty="true"]`).waitFor()
  await versionsMenu(page, BOOK, 'version-history')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Первая' }).locator('[data-test="history-restore"]').click()
  await dialog.locator('[data-test="restore-confirm"]').click()
  await waitFor('the restored text in the tab', async () =>
    (await editorOf(page, `${BOOK}/глава.html`).innerText()).includes('Второй вариант'),
  )
  await page.locator(`[data-test="tab"][data-path="${BOOK}/глава.html"][data-dirty="false"]`).waitFor()
  assert(String(await readDocument(`${BOOK}/глава.html`)).includes('Второй вариант'), 'the file was restored')
  const after = await history(page)
  const safety = after.find((v) => v.kind === 'pre-restore')
  assert(safety, `a safety version: ${JSON.stringify(after.map((v) => v.kind))}`)
  const kept = await inPage(page, `/api/versions/diff?path=${encodeURIComponent(BOOK)}&from=${safety.hash}&to=disk`)
  assert(JSON.stringify(kept).includes('ещё'), `the unsaved edit is in the safety version: ${JSON.stringify(kept).slice(0, 400)}`)
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })

  // Pruning keeps one version (plus the ones never removed).
  await versionsMenu(page, BOOK, 'version-prune')
  const prune = page.locator('[data-test="version-prune"]')
  await prune.locator('[data-test="prune-keep"]').fill('1')
  await prune.locator('[data-test="prune-summary"]').waitFor()
  await waitFor('the prune button', () => prune.locator('[data-test="prune-run"]').isEnabled())
  await prune.locator('[data-test="prune-run"]').click()
  const done = page.locator('[data-test="version-done-text"]')
  await done.waitFor()
  assert((await done.innerText()).startsWith('Удалено '), `done: ${await done.innerText()}`)
  await page.locator('[data-test="version-done"] button', { hasText: 'Понятно' }).click()
  assert((await history(page)).length < after.length, 'versions were removed')

  // The prune left a backup; reclaiming it frees the space.
  await versionsMenu(page, BOOK, 'version-reclaim')
  const reclaim = page.locator('[data-test="version-reclaim"]')
  await reclaim.locator('[data-test="backup"]').first().waitFor()
  await reclaim.locator('[data-test="backup-choose"]').first().check()
  await reclaim.locator('[data-test="reclaim-chosen"]').waitFor()
  await reclaim.locator('[data-test="reclaim-run"]').click()
  await reclaim.locator('[data-test="reclaim-result"]').waitFor()
  assert((await reclaim.locator('[data-test="reclaim-result"]').innerText()).startsWith('Освобождено'), 'reclaim result')
}
