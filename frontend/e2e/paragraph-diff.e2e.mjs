import path from 'node:path'
import { artifacts, assert, editorOf, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'

// A book of its own: another test in the same lane may leave its book watched.
const BOOK = 'Роман по абзацам'
const REL = `${BOOK}/глава.html`
const paragraph = (n, ending = 'дождь') => `<p>Абзац ${n}. Утро было ясным. Дальше шёл ${ending}.</p>`
const chapter = (endings = {}) => Array.from({ length: 200 }, (_, i) => paragraph(i + 1, endings[i + 1]))

const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)

async function historyOfBook(page) {
  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-history"]').click()
  return page.locator('[data-test="version-history"]')
}

async function saveVersion(page, title) {
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  const save = page.locator('[data-test="version-save-dialog"]')
  await save.locator('[data-test="version-title"]').fill(title)
  await save.locator('[data-test="version-save"]').click()
  await save.waitFor({ state: 'detached' })
}

// Replaces the last word of paragraph n in the editor and saves the tab.
async function editParagraph(page, n, word) {
  await editorOf(page, REL).locator(`p:nth-of-type(${n})`).click()
  await page.keyboard.press('End')
  for (let i = 0; i < 'дождь.'.length; i++) await page.keyboard.press('Backspace')
  await page.keyboard.type(`${word}.`)
  await page.keyboard.press('Control+s')
  await page.locator(`[data-test="tab"][data-path="${REL}"][data-dirty="false"]`).waitFor()
}

// What the comparison shows: exactly one changed paragraph, read as text
// (no tags), the word that went and the word that came marked.
async function checkOneChange(page, gone, came, shot) {
  const diff = page.locator('[data-test="compare-modal"] [data-test="version-diff"]')
  await diff.locator(`[data-test="diff-file"][data-path="глава.html"]`).waitFor()
  const changes = diff.locator('[data-test="diff-change"]')
  assert((await changes.count()) === 1, `changed paragraphs: ${await changes.count()}`)
  const text = await changes.innerText()
  assert(!/<\/?p>|&lt;|&gt;/.test(text), `raw tags in the change: ${text}`)
  assert((await changes.locator('[data-op="del"] .pd-removed').innerText()) === gone, `removed: ${text}`)
  assert((await changes.locator('[data-op="add"] .pd-added').innerText()) === came, `added: ${text}`)
  assert((await diff.locator('[data-op="context"]').count()) === 6, 'three paragraphs of context on each side')
  assert(!/<\/?p>/.test(await diff.innerText()), 'raw tags in the context')
  await page.screenshot({ path: path.join(artifacts, shot) })
  await page.locator('[data-test="compare-close"]').click()
}

// A 200-paragraph chapter written the old way, as one line, is versioned;
// one sentence in its middle is edited and saved, and the comparison of the
// two versions shows that one paragraph. The chapter is now written a
// paragraph to a line, so a second edit compared with the disk is one
// changed line on the server too.
export default async function paragraphDiff(page, baseURL) {
  await putDocument(REL, chapter().join(''))
  await openApp(page, baseURL)
  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  await saveVersion(page, 'Одной строкой')

  // Opened and saved without an edit, a chapter written before keeps its
  // bytes.
  await openFromTree(page, REL)
  await editorOf(page, REL).click()
  const resaved = page.waitForResponse((r) => r.url().includes('/api/files/write'))
  await page.keyboard.press('Control+s')
  assert((await resaved).ok(), 'the save without an edit failed')
  assert((await readDocument(REL)).toString('utf8') === chapter().join(''), 'a save without an edit changed the chapter')

  await editParagraph(page, 100, 'снег')
  const written = (await readDocument(REL)).toString('utf8')
  assert(written === chapter({ 100: 'снег' }).join('\n'), `the chapter on disk: ${written.slice(0, 300)}`)
  await saveVersion(page, 'Снег')

  const history = await historyOfBook(page)
  await history.locator('[data-test="history-row"]', { hasText: 'Снег' }).click()
  await history.locator('[data-test="history-row"]', { hasText: 'Одной строкой' }).click()
  await history.locator('[data-test="compare-two"]').click()
  await checkOneChange(page, 'дождь', 'снег', 'paragraph-diff-versions.png')
  await history.locator('button', { hasText: 'Закрыть' }).last().click()
  await history.waitFor({ state: 'detached' })

  await editParagraph(page, 150, 'град')
  const latest = await historyOfBook(page)
  await latest.locator('[data-test="history-row"]', { hasText: 'Снег' }).click()
  await latest.locator('[data-test="compare-disk"]').click()
  await checkOneChange(page, 'дождь', 'град', 'paragraph-diff-disk.png')
}
