import path from 'node:path'
import { artifacts, assert, openApp, openFromTree, putDocument, waitFor } from './lib.mjs'

const TEXT =
  'Библиотека изменилась в другом окне. Эта вкладка больше не может читать и сохранять файлы. Скопируйте несохранённый текст и перезагрузите редактор.'

// Once the server refuses a library request for a changed library, the page
// says so in a dialog, once; the refused requests carried the page's epoch.
export default async function libraryChanged(page, baseURL) {
  await putDocument('Эпоха/а.html', '<p>а</p>')
  await putDocument('Эпоха/б.html', '<p>б</p>')
  await putDocument('Эпоха/в.html', '<p>в</p>')
  await openApp(page, baseURL)
  await openFromTree(page, 'Эпоха/в.html')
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
  assert((await page.locator('[data-test="tab"][data-path="Эпоха/а.html"]').count()) === 0, 'a refused read opened a tab')

  const epoch = await page.evaluate(async () => (await (await fetch('/api/config')).json()).libraryEpoch)
  assert(/^[0-9a-f]{32}$/.test(epoch) && seen.every((e) => e === epoch), `epoch headers ${JSON.stringify(seen)} vs ${epoch}`)

  // A second refusal of the same epoch does not ask again.
  const before = seen.length
  await page.locator('[data-test="tree-row"][data-path="Эпоха/б.html"]').dblclick()
  await waitFor('the second refusal', async () => seen.length > before)
  await new Promise((r) => setTimeout(r, 300))
  assert((await dialog.count()) === 0, 'the dialog came back for the same epoch')

  // Saving the editor settings reloads the configuration, which names the
  // other library's epoch by now; the page keeps its own, so its tabs still
  // cannot be written into the other library.
  await page.route('**/api/config', async (route) => {
    const real = await route.fetch()
    await route.fulfill({ response: real, json: { ...(await real.json()), libraryEpoch: 'f'.repeat(32) } })
  })
  await page.locator('[data-editor-for="Эпоха/в.html"] [data-test="editor-settings"]').click()
  const config = page.waitForResponse('**/api/config')
  await page.locator('[data-test="settings-save"]').click()
  await config
  await page.waitForTimeout(200)
  const write = page.waitForRequest('**/api/files/write?*')
  await page.keyboard.press('Control+s')
  const sent = (await write).headers()['x-quorvel-library-epoch']
  assert(sent === epoch, `after the settings save the page sent epoch ${sent}, not ${epoch}`)
}
