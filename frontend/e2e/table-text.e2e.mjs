import { assert, editorOf, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'

// A chapter holding a table (the editor keeps none) is edited and saved: every
// cell's text is kept apart, none run into the next.
export default async function tableText(page, baseURL) {
  const rel = 'Таблицы/глава.html'
  await putDocument(
    rel,
    '<p>Перед таблицей.</p><table><tr><td>Иван</td><td>Москва</td></tr><tr><td>Пётр Первый</td><td>Санкт-Петербург</td></tr></table>',
  )
  await openApp(page, baseURL)
  await openFromTree(page, rel)
  const editor = editorOf(page, rel)
  await editor.locator('p', { hasText: 'Перед таблицей.' }).click()
  await page.keyboard.press('End')
  await page.keyboard.type(' Правка')
  await page.locator(`[data-test="tab"][data-path="${rel}"][data-dirty="true"]`).waitFor()
  await page.keyboard.press('Control+s')
  const expected = ['<p>Перед таблицей. Правка</p>', '<p>Иван</p>', '<p>Москва</p>', '<p>Пётр Первый</p>', '<p>Санкт-Петербург</p>'].join('\n')
  await waitFor('the saved chapter', async () => {
    const text = (await readDocument(rel)).toString('utf8')
    return text === expected || (text.includes('Правка') && Promise.reject(new Error(text)))
  })
  assert((await editor.locator('p').allInnerTexts()).includes('Санкт-Петербург'), 'the editor joined the cells')
}
