import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { assert, editorOf, openFromTree, putDocument, waitFor, openApp } from './lib.mjs'

// Tabs survive the page: pinned ones and the last ordinary one come back, a
// preview does not, and the session reaches the server even when the page is
// left before its 150 ms debounce could fire.
export default async function sessionRestore(page, baseURL) {
  await putDocument('Сессия/а.html', '<p>первый</p>')
  await putDocument('Сессия/б.html', '<p>второй</p>')
  await putDocument('Сессия/в.html', '<p>третий</p>')
  await openApp(page, baseURL)

  await openFromTree(page, 'Сессия/а.html')
  await page.locator('[data-test="tree-row"][data-path="Сессия/б.html"]').dblclick()
  await editorOf(page, 'Сессия/б.html').waitFor()
  await page.locator('[data-test="tree-row"][data-path="Сессия/в.html"]').click()
  await editorOf(page, 'Сессия/в.html').waitFor()
  // Leave at once: only the unload flush can carry the last change.
  await page.goto('about:blank')

  const sessionFile = path.join(process.env.QUORVEL_E2E_ROOT, 'session.json')
  const stored = await waitFor('session.json with the tabs', async () => {
    const s = JSON.parse(await readFile(sessionFile, 'utf8'))
    return s.sessionTabs?.activeTabPath === 'Сессия/в.html' ? s : null
  })
  assert(stored.sessionTabs.lastActive?.path === 'Сессия/б.html', `lastActive ${JSON.stringify(stored.sessionTabs)}`)

  await page.goto(baseURL)
  await editorOf(page, 'Сессия/б.html').waitFor()
  const paths = await page.locator('[data-test="tab"]').evaluateAll((els) => els.map((e) => e.dataset.path))
  assert(JSON.stringify(paths) === JSON.stringify(['Сессия/б.html']), `restored tabs ${JSON.stringify(paths)}`)
}
