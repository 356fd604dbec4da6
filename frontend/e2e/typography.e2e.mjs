import path from 'node:path'
import { artifacts, assert, editorOf, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'

// Typing in a real browser goes through the typography rules: straight
// quotes become guillemets, a hyphen between spaces a long dash, and a
// dialogue paragraph goes on with a dash after Enter. A markdown tab, with
// the default settings, applies none of our rules (only the library's curly
// quotes) and saves its markdown specials as they were.
export default async function typography(page, baseURL) {
  const rel = 'Книга/диалог.html'
  await putDocument(rel, '<p>Начало.</p>')
  const md = 'Книга/заметки.md'
  await putDocument(md, 'snake_case_name и a <b> c')
  await openApp(page, baseURL)

  await openFromTree(page, rel)
  const editor = editorOf(page, rel)
  await editor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.press('Enter')
  await page.keyboard.type('"Привет" - сказал он')
  const para = editor.locator('p').last()
  await waitFor('the typed paragraph', async () => (await para.innerText()) === '«Привет» — сказал он')

  await page.keyboard.press('Enter')
  await page.keyboard.type('-да')
  await page.keyboard.press('Enter')
  const texts = await editor.locator('p').allInnerTexts()
  assert(
    JSON.stringify(texts.slice(1)) === JSON.stringify(['«Привет» — сказал он.', '— Да.', '— ']),
    `paragraphs ${JSON.stringify(texts)}`,
  )
  await page.screenshot({ path: path.join(artifacts, 'typography.png') })

  await page.keyboard.press('Control+s')
  await waitFor('the saved file', async () =>
    (await readDocument(rel)).toString('utf8').includes('<p>«Привет» — сказал он.</p>\n<p>— Да.</p>'))

  await openFromTree(page, md)
  const mdEditor = editorOf(page, md)
  await mdEditor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(' "x" - y')
  await page.keyboard.press('Control+s')
  await waitFor('the saved markdown', async () =>
    (await readDocument(md)).toString('utf8') === 'snake_case_name и a <b> c “x” - y')
}
