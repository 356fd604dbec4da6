import http from 'node:http'
import path from 'node:path'
import { artifacts, assert, editorOf, openApp, openFromTree, putDocument, waitFor } from './lib.mjs'

// Alt+Y on a selected passage asks the language-model service (a fake one on
// 127.0.0.1 that removes a doubled word), the dialog shows the difference,
// "Вставить" puts the correction in place and Ctrl+Z takes it back.
export default async function aiCheck(page, baseURL) {
  const seen = []
  const service = http.createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization, body })
      const passage = JSON.parse(body).messages[1].content.split('Text to check:\n')[1]
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: passage.replace('раму раму', 'раму') } }] }))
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

    const rel = 'Проверка/глава.html'
    await putDocument(rel, '<p>Мама мыла раму раму.</p><p>Второй абзац.</p>')
    await openApp(page, baseURL)
    await openFromTree(page, rel)
    const editor = editorOf(page, rel)
    await editor.click()
    await page.keyboard.press('Control+Home')
    await page.keyboard.press('Shift+End')
    await page.keyboard.press('Alt+y')

    const dialog = page.locator('[data-test="ai-check-dialog"]')
    await dialog.waitFor()
    assert((await dialog.locator('[data-test="ai-check-original"] .diff-deleted').innerText()).includes('раму'),
      'the deleted word is not marked')
    assert((await dialog.locator('[data-test="ai-check-corrected"]').innerText()).trim() === 'Мама мыла раму.',
      'the corrected side differs')
    assert(seen.length === 1 && seen[0].url === '/v1/chat/completions' && seen[0].auth === 'Bearer e2e-token',
      `the service saw ${JSON.stringify(seen.map((s) => s.url))}`)
    await page.screenshot({ path: path.join(artifacts, 'ai-check-dialog.png') })

    await dialog.getByRole('button', { name: 'Вставить' }).click()
    await dialog.waitFor({ state: 'detached' })
    const paragraphs = () => editor.locator('p').allInnerTexts()
    await waitFor('the correction in the document', async () =>
      JSON.stringify(await paragraphs()) === JSON.stringify(['Мама мыла раму.', 'Второй абзац.']))

    await page.keyboard.press('Control+z')
    await waitFor('the passage back after one undo', async () =>
      JSON.stringify(await paragraphs()) === JSON.stringify(['Мама мыла раму раму.', 'Второй абзац.']))
  } finally {
    await put(Object.fromEntries(Object.keys(settings).map((k) => [k, before[k] ?? ''])))
    await new Promise((resolve) => service.close(resolve))
  }
}
