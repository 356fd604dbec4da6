import { assert, editorOf, inPage, openApp, openFromTree, putDocument } from './lib.mjs'

const BOOK = 'Фокус'
const CHAPTER = `${BOOK}/глава.html`
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)

// Presses Tab (or Shift+Tab) `times` times; gives, for each press, whether
// the focus then was inside `selector`, and the controls it visited.
async function tabThrough(page, selector, times, shift = false) {
  const seen = []
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab')
    seen.push(
      await page.evaluate((sel) => {
        const el = document.activeElement
        const inside = !!el?.closest(sel)
        return { inside, what: inside ? el.textContent.trim() || el.getAttribute('data-test') || el.tagName : el?.outerHTML.slice(0, 80) }
      }, selector),
    )
  }
  const outside = seen.filter((s) => !s.inside)
  assert(!outside.length, `Tab left ${selector} for ${outside.map((s) => s.what).join(', ')}`)
  return seen.map((s) => s.what)
}

// Tab and Shift+Tab keep the focus inside an open dialog, also when the
// dialog opened while the writer was typing, and go round its controls.
export default async function dialogFocus(page, baseURL) {
  await putDocument(CHAPTER, '<p>Начало главы.</p>')
  await openApp(page, baseURL)

  // The question about unsaved edits opens over the text being typed.
  await openFromTree(page, CHAPTER)
  const editor = editorOf(page, CHAPTER)
  await editor.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' Правка')
  await page.locator(`[data-test="tab"][data-path="${CHAPTER}"][data-dirty="true"]`).waitFor()
  await page.keyboard.press('Control+w')
  const question = page.locator('[data-test="dialog"]')
  await question.waitFor()
  const forward = await tabThrough(page, '[data-test="dialog"]', 7)
  // Its three buttons, then round again.
  assert(forward[3] === forward[0] && new Set(forward).size === 3, `Tab in the question: ${forward}`)
  await tabThrough(page, '[data-test="dialog"]', 4, true)
  await question.getByRole('button', { name: 'Отмена' }).click()
  await question.waitFor({ state: 'detached' })
  const text = await editor.innerText()
  assert(text === 'Начало главы. Правка', `the text behind the dialog changed: ${JSON.stringify(text)}`)

  // The rename dialog, with its field.
  await row(page, CHAPTER).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [data-action="rename"]').click()
  const names = page.locator('[data-test="name-dialog"]')
  await names.waitFor()
  const visited = await tabThrough(page, '[data-test="name-dialog"]', 8)
  assert(visited.includes('name-input'), `Tab never reached the name field: ${visited}`)
  await page.keyboard.press('Escape')
  await names.waitFor({ state: 'detached' })

  // The history of a watched book: many controls, all of them its own.
  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  for (const title of ['Первая', 'Вторая']) {
    await putDocument(CHAPTER, `<p>${title}.</p>`)
    const saved = await inPage(page, '/api/versions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: BOOK, title }),
    })
    assert(!saved?.status, `saving version ${title}: ${saved?.status}`)
  }
  await row(page, BOOK).click({ button: 'right' })
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-history"]').click()
  const history = page.locator('[data-test="version-history"]')
  await history.locator('[data-test="history-row"]').first().waitFor()
  await editor.evaluate((el) => el.focus())
  await tabThrough(page, '[data-test="version-history"]', 30)
  await tabThrough(page, '[data-test="version-history"]', 30, true)
  await page.keyboard.press('Escape')
  await history.waitFor({ state: 'detached' })
}
