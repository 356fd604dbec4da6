import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { assert, inPage, openApp, putDocument, waitFor } from './lib.mjs'

const BOOK = 'Лес'

// A folder server is added through the server form of the versions panel, and
// the autosave settings are saved with that book and that server.
export default async function sync(page, baseURL) {
  await putDocument(`${BOOK}/глава.html`, '<p>Текст</p>')
  const folder = path.join(process.env.QUORVEL_E2E_ROOT, 'servers', 'папка')
  await mkdir(folder, { recursive: true })
  await openApp(page, baseURL)
  await inPage(page, '/api/versions/watch', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: BOOK }),
  })

  await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="versions-remotes"]').click()
  const list = page.locator('[data-test="remote-list"]')
  await list.locator('[data-test="remote-list-empty"]').waitFor()

  // Blanks as the address send nothing.
  await list.locator('[data-test="remote-add"]').click()
  const form = page.locator('[data-test="server-form"]')
  await form.locator('[data-test="server-name"]').fill('domashnyaya')
  await form.locator('[data-test="server-url"]').fill('   ')
  await form.locator('[data-test="server-save"]').click()
  await form.locator('[data-test="server-form-alert"]', { hasText: 'Нужны название и адрес.' }).waitFor()

  await form.locator('[data-test="server-url"]').fill(folder)
  await form.locator('[data-test="server-save"]').click()
  await form.waitFor({ state: 'detached' })
  const row = list.locator('[data-test="remote-row"][data-name="domashnyaya"]')
  await row.waitFor()
  const servers = await inPage(page, '/api/remotes')
  assert(servers.length === 1 && servers[0].local === true, `servers: ${JSON.stringify(servers)}`)
  await row.locator('[data-test="remote-test"]').click()
  await waitFor('server test', async () => (await row.locator('[data-test="remote-test-badge"]').innerText()) !== 'не проверен')
  await list.locator('button', { hasText: 'Закрыть' }).click()
  await list.waitFor({ state: 'detached' })

  await page.locator('[data-test="versions-autosave-settings"]').click()
  const dialog = page.locator('[data-test="autosave-dialog"]')
  await dialog.locator('[data-test="autosave-interval"]').waitFor()
  await dialog.locator('[data-test="autosave-enabled"]').check()
  await dialog.locator('[data-test="autosave-interval"]').fill('10081')
  await dialog.locator('[data-test="autosave-save"]').click()
  await dialog.locator('[data-test="autosave-alert"]', { hasText: 'Интервал — от 10 минут до 10080 (недели).' }).waitFor()
  await dialog.locator('[data-test="autosave-interval"]').fill('15')
  await dialog.locator(`[data-test="autosave-book"][data-path="${BOOK}"]`).check()
  await dialog.locator('[data-test="autosave-autopush"]').check()
  await dialog.locator('[data-test="autosave-server"][data-name="domashnyaya"]').check()
  await dialog.locator('[data-test="autosave-save"]').click()
  await dialog.waitFor({ state: 'detached' })
  const stored = await inPage(page, '/api/versions/autosave')
  assert(
    stored.enabled === true &&
      stored.intervalMinutes === 15 &&
      JSON.stringify(stored.books) === JSON.stringify([BOOK]) &&
      stored.autoPush === true &&
      JSON.stringify(stored.pushServers) === '["domashnyaya"]',
    `autosave: ${JSON.stringify(stored)}`,
  )
}
