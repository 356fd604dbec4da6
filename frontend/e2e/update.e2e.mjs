import path from 'node:path'
import { artifacts, assert, openApp, putDocument, waitFor } from './lib.mjs'

// The update banner leads to the install dialog: download with progress, the
// restart question, "Позже" and the applied view; then the About dialog lists
// the installed versions and removes one. The page's own server runs as a
// development build, so the update and install endpoints are answered here
// by a small stand-in that keeps the state of one download; the server side
// of this road has its own tests with real processes.
export default async function updateRoad(page, baseURL) {
  const sent = []
  const fake = {
    polls: 0,
    applied: false,
    versions: [
      { version: '2.2', installedAt: '2026-12-01T10:00:00Z', sizeBytes: 52428800, isCurrent: true, isRoot: false },
      { version: '2.1', installedAt: '2026-11-01T10:00:00Z', sizeBytes: 51380224, isCurrent: false, isRoot: false },
    ],
  }
  const json = (route, body, status = 200) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) })
  const appVersions = () => ({
    current: '2.2',
    rootVersion: fake.applied ? '2.3' : '2.2',
    restartRequired: fake.applied,
    installable: true,
    historyUnavailable: '',
    versions: fake.versions,
  })
  await page.route((url) => url.pathname === '/api/update', (route) =>
    json(route, { current: '2.2', latest: '2.3', page: '', available: true, unknown: false, checkedAt: '2026-12-17T00:00:00Z', error: '' }))
  await page.route((url) => url.pathname === '/api/app/versions', (route) => json(route, appVersions()))
  const mutating = async (route) => {
    const req = route.request()
    sent.push({ method: req.method(), url: new URL(req.url()).pathname, headers: await req.allHeaders(), body: req.postData() })
  }
  await page.route((url) => url.pathname === '/api/update/download', async (route) => {
    if (route.request().method() === 'POST') {
      await mutating(route)
      fake.polls = 1
      return json(route, { phase: 'downloading', version: '2.3' }, 202)
    }
    if (fake.polls === 0) return json(route, { phase: 'idle', version: '2.3', received: 0, total: 0, error: '' })
    fake.polls++
    if (fake.polls < 5) return json(route, { phase: 'downloading', version: '2.3', received: 1048576 * fake.polls, total: 4194304, error: '' })
    if (!fake.versions.some((v) => v.version === '2.3'))
      fake.versions.unshift({ version: '2.3', installedAt: '2026-12-17T03:00:00Z', sizeBytes: 53477376, isCurrent: false, isRoot: false })
    return json(route, { phase: 'ready', version: '2.3', received: 0, total: 0, error: '' })
  })
  await page.route((url) => url.pathname === '/api/update/apply', async (route) => {
    await mutating(route)
    fake.applied = true
    fake.versions = fake.versions.map((v) => ({ ...v, isRoot: v.version === '2.3' }))
    return json(route, { applied: true, restarting: false })
  })
  await page.route((url) => url.pathname === '/api/app/versions/2.1', async (route) => {
    await mutating(route)
    fake.versions = fake.versions.filter((v) => v.version !== '2.1')
    return json(route, { removed: true })
  })

  await page.addInitScript(() => localStorage.removeItem('update-dismissed'))
  await putDocument('Обновление/заметка.html', '<p>Текст.</p>')
  await openApp(page, baseURL)
  const banner = page.locator('[data-test="update-banner"]')
  assert((await banner.innerText()).includes('Вышла 2.3'), 'the banner does not name the release')
  await banner.getByRole('button', { name: 'обновить' }).click()

  const dialog = page.locator('[data-test="update-install-dialog"]')
  await dialog.waitFor()
  await waitFor('the confirm view', async () => (await dialog.getAttribute('data-view')) === 'confirm')
  await page.getByRole('button', { name: 'Скачать и установить' }).click()
  await waitFor('progress', async () => (await page.locator('[data-test="update-progress-text"]').innerText()).includes('из 4 МБ'))
  await page.screenshot({ path: path.join(artifacts, 'update-progress.png') })
  await page.locator('[data-test="update-restart-question"]').waitFor()
  assert((await page.locator('[data-test="update-restart-question"]').innerText()).includes('Версия 2.3 скачана. Перезапустить в неё сейчас?'),
    'the restart question is missing')
  await page.getByRole('button', { name: 'Позже' }).click()
  await page.locator('[data-test="update-applied"]').waitFor()
  assert((await page.locator('[data-test="update-applied"]').innerText()).includes('Версия 2.3 установлена.'), 'no applied view')
  const apply = sent.find((s) => s.url === '/api/update/apply')
  assert(apply && JSON.parse(apply.body).restart === false && JSON.parse(apply.body).version === '2.3', `apply sent ${apply?.body}`)
  assert(apply.headers['content-type'] === 'application/json' && apply.headers['x-quorvel-library-epoch'],
    `the apply request lacks the install guard's headers: ${JSON.stringify(apply.headers)}`)
  // Closing the dialog leaves the banner asking for the restart.
  await page.getByRole('button', { name: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })
  await waitFor('the restart banner', async () => (await banner.innerText()).includes('Версия 2.3 установлена — перезапустите'))

  await page.locator('[data-test="functions-button"]').click()
  await page.locator('[data-test="menu-about"]').click()
  const about = page.locator('[data-test="about-dialog"]')
  await about.waitFor()
  await waitFor('three versions', async () => (await about.locator('[data-test^="about-row-"]').count()) === 3)
  assert((await about.locator('[data-test="about-row-2.3"]').innerText()).includes('в корне, ждёт перезапуска'), 'no root badge')
  const old = about.locator('[data-test="about-row-2.1"]')
  await old.getByRole('button', { name: 'Удалить' }).click()
  assert((await about.locator('[data-test="about-question"]').innerText()).startsWith('Удалить версию 2.1?'), 'no question')
  await old.getByRole('button', { name: 'Удалить' }).click()
  await waitFor('the removal', async () => (await about.locator('[data-test="about-result"]').innerText()) === 'Версия 2.1 удалена.')
  await waitFor('two versions', async () => (await about.locator('[data-test^="about-row-"]').count()) === 2)
  const removal = sent.find((s) => s.method === 'DELETE')
  assert(removal?.url === '/api/app/versions/2.1' && removal.headers['content-type'] === 'application/json', 'no JSON removal')
  await page.screenshot({ path: path.join(artifacts, 'about-dialog.png') })
  await page.keyboard.press('Escape')
  await about.waitFor({ state: 'detached' })
}
