import path from 'node:path'
import { artifacts, assert, editorOf, libraryDir, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'
import { readFile } from 'node:fs/promises'

// Bytes of a text in a single-byte encoding, from the browser decoder's own
// table; characters it cannot hold become "?".
function encodeSingleByte(label, text) {
  const decoder = new TextDecoder(label)
  const table = new Map()
  for (let b = 0; b < 256; b++) table.set(decoder.decode(Uint8Array.of(b)), b)
  return Buffer.from([...text].map((ch) => (table.has(ch) ? table.get(ch) : 0x3f)))
}

// Saving in KOI8-R through the encoding dialog, confirming the loss of a
// character; a bookmark set in the gutter is found again after a reload; the
// dark theme.
export default async function dialogs(page, baseURL) {
  const rel = 'Повесть/глава.html'
  await putDocument(rel, '<p>Цена 10 € за ёлку.</p><p>Вторая строка.</p>')
  await openApp(page, baseURL)
  await openFromTree(page, rel)
  const editor = editorOf(page, rel)
  await editor.click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.press('End')
  await page.keyboard.type(' Всё')

  // Save in another encoding.
  await page.locator('[data-test="save-options"]').click()
  await page.locator('[data-test="save-as-encoding"]').click()
  const dialog = page.locator('[data-test="encoding-dialog"]')
  await dialog.waitFor()
  // The preview reads the stored bytes through the ranged download, which
  // a server without it cannot give.
  const ranged = await page.request.get(`${baseURL}/api/files/download?path=${encodeURIComponent(rel)}`, {
    headers: { Range: 'bytes=0-1048575' },
  })
  if (ranged.status() === 206) {
    await waitFor('the preview of the stored bytes', async () =>
      (await page.locator('[data-test="encoding-preview"]').innerText()).includes('Цена 10 €'))
  }
  await page.locator('[data-test="encoding-dialog"] [data-label="koi8-r"]').click()
  const lossy = page.locator('[data-test="lossy-dialog"]')
  await lossy.waitFor()
  const title = await page.locator('[data-test="lossy-title"]').innerText()
  assert(title === '1 символ не представим в KOI8-R', `loss dialog title: ${title}`)
  assert((await page.locator('[data-test="lossy-rune"]').innerText()).includes('€ ×1'), 'the euro sign is not listed')
  await page.screenshot({ path: path.join(artifacts, 'dialogs-lossy.png') })
  await page.getByRole('button', { name: 'Всё равно, с заменой на ?' }).click()

  const html = await page.evaluate(() => document.querySelector('[data-editor-for] .tiptap')?.innerHTML)
  assert(html.includes('Всё'), `editor HTML ${html}`)
  const expected = encodeSingleByte('koi8-r', '<p>Цена 10 € за ёлку. Всё</p>\n<p>Вторая строка.</p>')
  await waitFor('the KOI8-R bytes on disk', async () => (await readDocument(rel)).equals(expected)).catch(async (err) => {
    throw new Error(`${err.message}; on disk: ${new TextDecoder('koi8-r').decode(await readDocument(rel))}`)
  })
  const sidecar = JSON.parse(await readFile(path.join(libraryDir(), 'Повесть/.глава.html/encoding.json'), 'utf8'))
  assert(sidecar.encoding === 'koi8-r', `sidecar ${JSON.stringify(sidecar)}`)
  const mark = page.locator(`[data-test="tab"][data-path="${rel}"] [data-test="tab-encoding"]`)
  await waitFor('the tab mark', async () => (await mark.innerText()).includes('KOI8-R'))

  // A bookmark on the second paragraph, from the gutter.
  const second = page.locator('[data-test="bookmark-gutter"] .bookmark-button').nth(1)
  await second.waitFor()
  await second.click()
  await waitFor('the .bookmarks file', async () => {
    const list = JSON.parse((await readDocument('Повесть/.bookmarks')).toString('utf8'))
    return list.length === 1 && list[0].file === rel && list[0].text === 'Вторая строка.'
  })

  await page.reload()
  await editorOf(page, rel).waitFor()
  await waitFor('the restored bookmark in the gutter', async () =>
    (await page.locator('[data-test="bookmark-gutter"] .bookmark-button.has-bookmark').count()) === 1)
  await page.locator('[data-test="rail-bookmarks"]').click()
  await waitFor('the bookmarks panel', async () =>
    (await page.locator('[data-test="bookmarks-total"]').innerText()) === '1 закладок')
  await page.locator(`[data-test="bookmark-row-file"][data-path="${rel}"]`).click()
  const row = page.locator('[data-test="bookmark-row-bookmark"]')
  await row.waitFor()
  assert((await row.innerText()).includes('Вторая строка.'), 'the panel does not show the bookmark text')
  await editorOf(page, rel).click()
  await page.keyboard.press('Control+Home')
  await row.click()
  await waitFor('the cursor in the bookmarked block', async () =>
    page.evaluate(() => {
      const sel = window.getSelection()
      return sel?.anchorNode?.parentElement?.closest('p')?.textContent === 'Вторая строка.' || sel?.anchorNode?.textContent === 'Вторая строка.'
    }))

  // The dark theme, page and editor.
  await page.locator('[data-test="theme-button"]').click()
  await waitFor('the dark page theme', async () =>
    (await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'dark')
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--editor-bg').trim())
  assert(bg === '#333', `editor background in the dark theme: ${bg}`)
  await page.waitForTimeout(300)
  await page.screenshot({ path: path.join(artifacts, 'dialogs-dark-theme.png') })
}
