import { assert, editorOf, openApp, putDocument, waitFor } from './lib.mjs'

const TRIES = 10

// A document opened from the tree takes typing at once: clicking into the
// text as soon as it shows, going to its end and typing a new paragraph puts
// every character there, in fresh pages, time after time. Nothing the
// opening still has going on (tree expansion, the preview's reload, the
// bookmarks) may move the caret or replace the text afterwards.
export default async function typeAtOnce(page, baseURL) {
  const rel = 'Сразу/глава.html'
  const lines = ['Первая строка.', 'Вторая строка.', 'Третья строка.']
  await putDocument(rel, lines.map((l) => `<p>${l}</p>`).join(''))
  const browser = page.context().browser()
  for (let i = 1; i <= TRIES; i++) {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1280, height: 800 } })
    try {
      const fresh = await context.newPage()
      fresh.setDefaultTimeout(10_000)
      await openApp(fresh, baseURL)
      await fresh.locator('[data-test="tree-row"][data-path="Сразу"]').click()
      await fresh.locator(`[data-test="tree-row"][data-path="${rel}"]`).dblclick()
      const editor = editorOf(fresh, rel)
      // The click goes into the text in the first frame that shows it, with
      // none of the waiting for a steady element that a locator's click does.
      const at = await fresh.waitForFunction(
        ({ rel, text }) => {
          const p = [...document.querySelectorAll(`[data-editor-for="${rel}"] .tiptap p`)].find((e) => e.textContent === text)
          const box = p?.getBoundingClientRect()
          return box?.height ? { x: box.left + 5, y: box.top + box.height / 2 } : null
        },
        { rel, text: lines[2] },
        { polling: 'raf' },
      )
      const { x, y } = await at.jsonValue()
      await fresh.mouse.click(x, y)
      await fresh.keyboard.press('Control+End')
      await fresh.keyboard.press('Enter')
      await fresh.keyboard.type('"Привет" - сказал он')
      const expected = [...lines, '«Привет» — сказал он']
      const texts = () => editor.locator('p').allInnerTexts()
      await waitFor(`try ${i}: the typed paragraph`, async () => {
        const got = JSON.stringify(await texts())
        if (got !== JSON.stringify(expected)) throw new Error(`paragraphs ${got}`)
        return true
      })
      // Whatever the opening had still planned is over by now; one more
      // letter must still land where the caret was left.
      await fresh.waitForTimeout(600)
      await fresh.keyboard.type('!')
      expected[3] += '!'
      const got = await texts()
      assert(JSON.stringify(got) === JSON.stringify(expected), `try ${i}: paragraphs ${JSON.stringify(got)}`)
      const tab = fresh.locator(`[data-test="tab"][data-path="${rel}"]`)
      await waitFor(`try ${i}: the tab to turn dirty`, async () => (await tab.getAttribute('data-dirty')) === 'true')
    } finally {
      await context.close()
    }
  }
}
