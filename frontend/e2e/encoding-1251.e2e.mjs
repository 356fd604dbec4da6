import { assert, editorOf, encode1251, openFromTree, putDocument, readDocument, shootAtBothSizes, waitFor, openApp } from './lib.mjs'

// A windows-1251 document whose encoding the user chose earlier is shown
// decoded and saved back in windows-1251; one whose encoding was only
// detected is not written until the user confirms it.
export default async function encoding1251(page, baseURL) {
  await putDocument('Старое/письмо.txt', encode1251('<p>Привет, мир</p>'))
  await putDocument('Старое/.письмо.txt/encoding.json', '{"version":1,"encoding":"windows-1251","source":"user"}')
  // Long enough, with capitals, for detection to tell windows-1251 from the
  // Mac Cyrillic reading of the same bytes.
  const detectedBytes = encode1251(
    '<p>Здравствуйте, дорогой читатель. Сегодня мы поговорим о том, как писать книги и не терять ни одного слова.</p>',
  )
  await putDocument('Старое/найдено.txt', detectedBytes)
  // Too short for detection to name its encoding.
  const undetected = encode1251('<p>тихий вечер</p>')
  await putDocument('Старое/заметка.txt', undetected)
  await openApp(page, baseURL)

  await openFromTree(page, 'Старое/письмо.txt')
  const editor = editorOf(page, 'Старое/письмо.txt')
  assert((await editor.innerText()).trim() === 'Привет, мир', `shown as ${await editor.innerText()}`)
  const mark = page.locator('[data-test="tab"][data-path="Старое/письмо.txt"] [data-test="tab-encoding"]')
  assert((await mark.innerText()).includes('Windows-1251'), 'no encoding mark on the tab')

  await editor.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' и всем')
  await page.keyboard.press('Control+s')
  const expected = encode1251('<p>Привет, мир и всем</p>')
  await waitFor('the windows-1251 bytes on disk', async () => (await readDocument('Старое/письмо.txt')).equals(expected))

  await page.locator('[data-test="tree-row"][data-path="Старое/найдено.txt"]').dblclick()
  const detected = editorOf(page, 'Старое/найдено.txt')
  await detected.waitFor()
  await page.waitForTimeout(400)
  assert((await detected.innerText()).includes('дорогой читатель'), 'the detected document is not decoded')
  await detected.click()
  await page.keyboard.type('!')
  await page.keyboard.press('Control+s')
  await new Promise((r) => setTimeout(r, 500))
  assert((await readDocument('Старое/найдено.txt')).equals(detectedBytes), 'an unconfirmed encoding was written')
  await page.keyboard.press('Escape')
  await page.locator('[data-test="encoding-dialog"]').waitFor({ state: 'detached' })

  // The question about an undetected file is put aside with Escape and the
  // text edited; Ctrl+S with windows-1251 chosen then asks about the edits
  // under the name of that encoding, and writes the file's own text in it.
  await page.locator('[data-test="tree-row"][data-path="Старое/заметка.txt"]').dblclick()
  const question = page.locator('[data-test="encoding-dialog"]')
  await question.waitFor()
  await page.keyboard.press('Escape')
  await question.waitFor({ state: 'detached' })
  const note = editorOf(page, 'Старое/заметка.txt')
  await note.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' правка')
  await page.locator('[data-test="tab"][data-path="Старое/заметка.txt"][data-dirty="true"]').waitFor()
  await page.keyboard.press('Control+s')
  await question.locator('[data-label="windows-1251"]').click()
  const edits = page.locator('[data-test="dialog"]', { hasText: 'Несохранённые правки будут заменены' })
  await edits.waitFor()
  const title = await edits.locator('[data-test="dialog-title"]').innerText()
  assert(title === 'Открыть как Windows-1251', `the question is titled ${JSON.stringify(title)}`)
  await shootAtBothSizes(page, 'encoding-edits-question')
  await page.keyboard.press('Enter')
  await edits.waitFor({ state: 'detached' })
  await waitFor('the note saved as windows-1251', async () =>
    (await readDocument('Старое/.заметка.txt/encoding.json').catch(() => '')).toString().includes('"windows-1251"'),
  )
  assert((await readDocument('Старое/заметка.txt')).equals(undetected), 'the note’s bytes changed')
  assert((await note.innerText()).trim() === 'тихий вечер', `the note shows ${await note.innerText()}`)
}
