import { readdirSync } from 'node:fs'
import path from 'node:path'
import { assert, libraryDir, openApp, putDocument, waitFor } from './lib.mjs'

// A folder's "Новая ссылка" captures a web page into a new document of that
// folder, following the capture's progress to "Завершено". The page captured
// is one the test server itself serves.
export default async function capture(page, baseURL) {
  await putDocument('Вырезки/заметка.html', '<p>Старое</p>')
  await openApp(page, baseURL)

  const folderRow = page.locator('[data-test="tree-row"][data-path="Вырезки"]')
  await folderRow.click() // open, so the new document shows when the folder reloads
  await page.locator('[data-test="tree-row"][data-path="Вырезки/заметка.html"]').waitFor()
  await folderRow.click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: 'Новая ссылка' }).first().click()
  const dialog = page.locator('[data-test="new-link-dialog"]')
  await dialog.locator('[data-test="url"]').fill(`${baseURL}/`)
  await dialog.locator('[data-test="start"]').click()

  const folder = path.join(libraryDir(), 'Вырезки')
  // A captured document is named by its title's slug, with no extension.
  const captured = () => readdirSync(folder).filter((n) => !n.startsWith('.') && n !== 'заметка.html')
  await waitFor('the captured document', async () => captured().length === 1)
  await waitFor('the dialog to close after "Завершено"', async () => (await dialog.count()) === 0)
  await waitFor('the new document in the tree', async () =>
    (await page.locator(`[data-test="tree-row"][data-path="Вырезки/${captured()[0]}"]`).count()) === 1)
  assert(!captured()[0].includes('.'), `document name ${captured()[0]}`)
}
