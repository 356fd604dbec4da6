import { access } from 'node:fs/promises'
import http from 'node:http'
import path from 'node:path'
import { assert, editorOf, libraryDir, openApp, openFromTree, putDocument, readDocument, shootAtBothSizes, waitFor } from './lib.mjs'

// The AI check over a passage that holds an image: "Вставить" corrects the
// text around the image and leaves the image where it was, so the save that
// follows keeps its file, and Ctrl+Z brings back a passage whose image still
// shows. The language-model service is a fake one on 127.0.0.1 that removes
// doubled words.
export default async function aiCheckImage(page, baseURL) {
  const service = http.createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      const passage = JSON.parse(body).messages[1].content.split('Text to check:\n')[1]
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: passage.replace(/(\S+) \1/g, '$1') } }] }))
    })
  })
  await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve))
  const settings = {
    AI_PROVIDER: 'openai',
    OPENAI_URL: `http://127.0.0.1:${service.address().port}/v1`,
    OPENAI_TOKEN: 'e2e-token',
    OPENAI_MODEL: 'e2e-model',
    USE_AI: 'true',
  }
  const before = await (await page.request.get(`${baseURL}/api/appenv`)).json()
  const put = (values) => page.request.put(`${baseURL}/api/appenv`, { data: values })
  try {
    const saved = await put(settings)
    assert(saved.ok(), `PUT /api/appenv: ${saved.status()} ${await saved.text()}`)

    const rel = 'Картинки/глава.html'
    const imageRel = 'Картинки/.глава.html/1700000000000-photo.svg'
    const src = `/api/files/read?path=${encodeURIComponent(imageRel)}`
    await putDocument(imageRel,
      '<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120"><rect width="240" height="120" fill="#3b82f6"/>' +
      '<circle cx="120" cy="60" r="40" fill="#facc15"/></svg>')
    await putDocument(rel, `<p>Мама мыла раму раму.</p>\n<img src="${src}">\n<p>Второй абзац абзац.</p>\n`)
    const imageOnDisk = () => access(path.join(libraryDir(), imageRel)).then(() => true, () => false)

    await openApp(page, baseURL)
    await openFromTree(page, rel)
    const editor = editorOf(page, rel)
    const image = editor.locator('img')
    const imageShows = () => image.evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false)
    await waitFor('the image in the editor', imageShows)

    await editor.click()
    await page.keyboard.press('Control+a')
    await page.keyboard.press('Alt+y')
    const dialog = page.locator('[data-test="ai-check-dialog"]')
    await dialog.waitFor()
    await shootAtBothSizes(page, 'ai-check-image-dialog')

    await dialog.getByRole('button', { name: 'Вставить' }).click()
    await dialog.waitFor({ state: 'detached' })
    const paragraphs = () => editor.locator('p').allInnerTexts()
    await waitFor('the correction in the document', async () =>
      JSON.stringify(await paragraphs()) === JSON.stringify(['Мама мыла раму.', 'Второй абзац.']))
    assert((await image.count()) === 1, 'the image left the document')
    // The image's view wraps it in a block of its own.
    const order = await editor.evaluate((el) =>
      [...el.children].map((c) => (c.tagName !== 'P' && c.querySelector('img') ? 'IMG' : c.tagName)).join(' '))
    assert(order === 'P IMG P', `the image moved: ${order}`)
    await shootAtBothSizes(page, 'ai-check-image-inserted')

    const tab = page.locator(`[data-test="tab"][data-path="${rel}"]`)
    await page.keyboard.press('Control+s')
    await waitFor('the corrected text on disk', async () =>
      (await readDocument(rel)).toString('utf8').includes('<p>Мама мыла раму.</p>'))
    await waitFor('the tab to turn clean', async () => (await tab.getAttribute('data-dirty')) === 'false')
    const stored = (await readDocument(rel)).toString('utf8')
    assert(stored.includes(src), `the saved text lost the image: ${stored}`)
    assert(await imageOnDisk(), 'the save removed the image file')

    await page.keyboard.press('Control+z')
    await waitFor('the passage back after one undo', async () =>
      JSON.stringify(await paragraphs()) === JSON.stringify(['Мама мыла раму раму.', 'Второй абзац абзац.']))
    await waitFor('the image showing after the undo', imageShows)
    await page.keyboard.press('Control+s')
    await waitFor('the undone text on disk', async () =>
      (await readDocument(rel)).toString('utf8').includes('<p>Мама мыла раму раму.</p>'))
    assert(await imageOnDisk(), 'the image file is gone after the undo')
    await shootAtBothSizes(page, 'ai-check-image-undone')
  } finally {
    await put(Object.fromEntries(Object.keys(settings).map((k) => [k, before[k] ?? ''])))
    await new Promise((resolve) => service.close(resolve))
  }
}
