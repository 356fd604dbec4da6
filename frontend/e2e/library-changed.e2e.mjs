import path from 'node:path'
import { artifacts, assert, openApp, putDocument, waitFor } from './lib.mjs'

const TEXT =
  'Библиотека изменилась в другом окне. Эта вкладка больше не может читать и сохранять файлы. Скопируйте несохранённый текст и перезагрузите редактор.'

// Once the server refuses a library request for a changed library, the page
// says so in a dialog, once; the refused requests carried the page's epoch.
export default async function libraryChanged(page, baseURL) {
  await putDocument('Эпоха/а.html', '<p>а</p>')
  await putDocument('Эпоха/б.html', '<p>б</p>')
  await openApp(page, baseURL)
  await page.locator('[data-test="tree-row"][data-path="Эпоха"]').click()
  await page.locator('[data-test="tree-row"][data-path="Эпоха/а.html"]').waitFor()

  const seen = []
  await page.route('**/api/files/**', async (route) => {
    seen.push(route.request().headers()['x-quorvel-library-epoch'] ?? '')
    await route.fulfill({
      status: 409,
      headers: { 'X-Quorvel-Library-Changed': 'true', 'Content-Type': 'text/plain; charset=utf-8' },
      body: TEXT + '\n',
    })
  })
  await page.locator('[data-test="tree-row"][data-path="Эпоха/а.html"]').dblclick()
  const dialog = page.locator('[data-test="dialog"]')
  await dialog.waitFor()
  assert((await dialog.locator('[data-test="dialog-title"]').innerText()) === 'Библиотека изменилась', 'dialog title')
  assert((await dialog.innerText()).includes(TEXT), 'dialog text')
  await page.screenshot({ path: path.join(artifacts, 'library-changed.png') })
  await dialog.getByRole('button', { name: 'Понятно' }).click()
  await dialog.waitFor({ state: 'detached' })
  assert((await page.locator('[data-test="tab"]').count()) === 0, 'a refused read opened a tab')

  const epoch = await page.evaluate(async () => (await (await fetch('/api/config')).json()).libraryEpoch)
  assert(/^[0-9a-f]{32}$/.test(epoch) && seen.every((e) => e === epoch), `epoch headers ${JSON.stringify(seen)} vs ${epoch}`)

  // A second refusal of the same epoch does not ask again.
  const before = seen.length
  await page.locator('[data-test="tree-row"][data-path="Эпоха/б.html"]').dblclick()
  await waitFor('the second refusal', async () => seen.length > before)
  await new Promise((r) => setTimeout(r, 300))
  assert((await dialog.count()) === 0, 'the dialog came back for the same epoch')
}
