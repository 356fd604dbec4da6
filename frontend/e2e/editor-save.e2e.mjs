import path from 'node:path'
import { artifacts, assert, editorOf, openFromTree, putDocument, readDocument, waitFor, openApp } from './lib.mjs'

// Opening a document from the tree, typing and Ctrl+S writes the new text to
// disk; a reload brings the tab back with its text.
export default async function editorSave(page, baseURL) {
  const rel = 'Книга/глава 1.html'
  await putDocument(rel, '<p>Было темно.</p>')
  await openApp(page, baseURL)
  assert((await page.title()) === 'Кворвель', `title ${await page.title()}`)
  // Every icon the page and its manifest name is served.
  const icons = await page.evaluate(async () => {
    const linked = [...document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"]')].map((l) => l.getAttribute('href'))
    const manifest = await (await fetch(document.querySelector('link[rel="manifest"]').getAttribute('href'))).json()
    const all = [...linked, ...manifest.icons.map((i) => i.src)]
    const types = await Promise.all(all.map(async (src) => [src, (await fetch(src)).headers.get('Content-Type')]))
    return { types, purposes: manifest.icons.map((i) => `${i.sizes} ${i.purpose}`) }
  })
  assert(icons.types.length === 8 && icons.types.every(([, t]) => /^image\//.test(t ?? '')), `icons ${JSON.stringify(icons.types)}`)
  assert(
    JSON.stringify(icons.purposes.sort()) === JSON.stringify(['192x192 any', '192x192 maskable', '512x512 any', '512x512 maskable']),
    `manifest icons ${JSON.stringify(icons.purposes)}`,
  )

  await openFromTree(page, rel, { persistent: false })
  const editor = editorOf(page, rel)
  assert((await editor.innerText()).includes('Было темно.'), 'the editor does not show the document')

  await editor.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' Шёл дождь')
  const tab = page.locator(`[data-test="tab"][data-path="${rel}"]`)
  await waitFor('the tab to turn dirty', async () => (await tab.getAttribute('data-dirty')) === 'true')
  // The first edit makes a preview tab permanent.
  assert(!(await tab.getAttribute('class')).split(' ').includes('italic'), 'the edited tab is still a preview')

  await page.keyboard.press('Control+s')
  await waitFor('the file on disk to hold the new text', async () =>
    (await readDocument(rel)).toString('utf8') === '<p>Было темно. Шёл дождь</p>')
  await waitFor('the tab to turn clean', async () => (await tab.getAttribute('data-dirty')) === 'false')
  await page.screenshot({ path: path.join(artifacts, 'editor-save.png') })

  await page.reload()
  await waitFor('the restored tab', async () => (await editorOf(page, rel).innerText()).includes('Шёл дождь'))
  const active = page.locator('[data-test="tab"].font-medium')
  assert((await active.getAttribute('data-path')) === rel, 'the restored tab is not the active one')
}
