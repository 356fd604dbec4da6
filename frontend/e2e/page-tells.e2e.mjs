// What the page tells the writer when something did not go as asked, and
// that the file tree follows what a restore did on disk: a save the server
// refused, a move onto a name that is taken, a chapter a restore removed, a
// watched book that may not go into a folder; and the search snippet of a document saved without an extension.
import { mkdir, rm } from 'node:fs/promises'
import path from 'node:path'
import { assert, shootAtBothSizes, editorOf, inPage, libraryDir, openApp, openFromTree, putDocument, readDocument, waitFor } from './lib.mjs'

const BOOK = 'Тетрадь'
const CHAPTER = `${BOOK}/Глава.html`
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const toast = (page, text) => page.locator('[data-test="toast"]', { hasText: text })

const post = (page, url, body) =>
  inPage(page, url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

const shoot = shootAtBothSizes

async function versionsMenu(page, rel, action) {
  await row(page, rel).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator(`[data-action="${action}"]`).click()
}

// The document's place is taken by a folder: the server refuses the save.
// The notice names the file and the server's reason and stays; the text
// stays in the editor; once the place is free a save clears the notice.
async function failedSave(page) {
  await openFromTree(page, CHAPTER)
  const editor = editorOf(page, CHAPTER)
  await editor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(' Дописано.')
  const file = path.join(libraryDir(), CHAPTER)
  await rm(file)
  await mkdir(path.join(file, 'занято'), { recursive: true })
  await page.keyboard.press('Control+s')
  const notice = toast(page, 'Не удалось сохранить «Глава.html»: ')
  await notice.waitFor()
  const said = (await notice.innerText()).replace(/\s*✕\s*$/, '')
  assert(said.length > 'Не удалось сохранить «Глава.html»: '.length, `no reason in the notice: ${said}`)
  assert((await notice.getAttribute('class')).includes('alert-error'), 'the notice is not an error')
  assert((await editor.innerText()).includes('Дописано.'), 'the typed text left the editor')
  await page.locator(`[data-test="tab"][data-path="${CHAPTER}"][data-dirty="true"]`).waitFor()
  await shoot(page, 'save-failed')

  await rm(file, { recursive: true })
  await page.keyboard.press('Control+s')
  await waitFor('the chapter saved', async () => String(await readDocument(CHAPTER).catch(() => '')).includes('Дописано.'))
  await notice.waitFor({ state: 'detached' })
  await page.locator(`[data-test="tab"][data-path="${CHAPTER}"][data-dirty="false"]`).waitFor()
}

// Dropping a file onto a folder that already holds its name is refused
// (409): the notice says so, and both files stay where they were.
async function refusedMove(page) {
  if (!(await row(page, `${BOOK}/Заметка.html`).isVisible())) await row(page, BOOK).click()
  await row(page, `${BOOK}/Заметка.html`).dragTo(row(page, 'Архив'))
  await toast(page, 'Не удалось переместить «Заметка.html» в «Архив»: На этом месте уже есть файл или папка с таким именем: выберите другое.').waitFor()
  assert(String(await readDocument(`${BOOK}/Заметка.html`)).includes('тетрадная'), 'the dragged file moved')
  assert(String(await readDocument('Архив/Заметка.html')).includes('архивная'), 'the file in the folder changed')
  await row(page, `${BOOK}/Заметка.html`).waitFor()
  await shoot(page, 'move-refused')
}

// A whole-book restore to a version without the second chapter removes it
// from the disk, and from the open folder of the tree.
async function restoreRemovesChapter(page) {
  await versionsMenu(page, BOOK, 'version-track')
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  assert(!(await post(page, '/api/versions', { path: BOOK, title: 'Без второй' }))?.status, 'the first version')
  await putDocument(`${BOOK}/Вторая.html`, '<p>Вторая глава</p>')
  if (!(await row(page, CHAPTER).isVisible())) await row(page, BOOK).click()
  await row(page, BOOK).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: 'Обновить' }).first().click()
  await row(page, `${BOOK}/Вторая.html`).waitFor()
  assert(!(await post(page, '/api/versions', { path: BOOK, title: 'Со второй' }))?.status, 'the second version')

  await versionsMenu(page, BOOK, 'version-history')
  const dialog = page.locator('[data-test="version-history"]')
  await dialog.locator('[data-test="history-row"]', { hasText: 'Без второй' }).locator('[data-test="history-restore"]').click()
  await dialog.locator('[data-test="restore-confirm"]').click()
  await waitFor('the second chapter gone from the disk', async () => !(await readDocument(`${BOOK}/Вторая.html`).catch(() => null)))
  await row(page, `${BOOK}/Вторая.html`).waitFor({ state: 'detached' })
  await row(page, CHAPTER).waitFor()
  await dialog.locator('button', { hasText: 'Закрыть' }).last().click()
  await dialog.waitFor({ state: 'detached' })
}

// The watched book dragged onto a folder would leave the top level, where
// alone a book keeps its history: the server refuses and the notice says
// why and what to do; the book and its versions stay.
async function refusedBookMove(page) {
  const before = await inPage(page, `/api/versions?path=${encodeURIComponent(BOOK)}`)
  assert(Array.isArray(before) && before.length >= 2, `versions before the drag: ${JSON.stringify(before)}`)
  await row(page, BOOK).dragTo(row(page, 'Архив'))
  const notice = toast(page, `Не удалось переместить «${BOOK}» в «Архив»: Книгу под версиями можно переименовать, но нельзя перенести в другую папку`)
  await notice.waitFor()
  assert((await notice.innerText()).includes('«Не следить»'), 'the notice does not say what to do')
  assert(String(await readDocument(CHAPTER)).includes('Начало главы.'), 'the chapter moved')
  const after = await inPage(page, `/api/versions?path=${encodeURIComponent(BOOK)}`)
  assert(JSON.stringify(after) === JSON.stringify(before), `versions after the drag: ${JSON.stringify(after)}`)
  await row(page, CHAPTER).waitFor()
  await shoot(page, 'book-move-refused')
}

// «Описание» is written without an extension and holds the editor's HTML:
// its search snippet reads as text.
async function snippetOfDescription(page) {
  await page.locator('header [data-test="search-button"]').click()
  const search = page.locator('[data-test="search"]')
  await search.locator('[data-test="search-input"]').fill('сосед')
  await search.locator('[data-test="search-input"]').press('Enter')
  const hit = search.locator('[data-test="result"]', { hasText: `${BOOK}/Описание` })
  await hit.waitFor()
  const text = await hit.locator('p').innerText()
  assert(text === 'Вечером пришёл сосед. Он принёс яблоки.', `snippet: ${text}`)
  assert((await hit.locator('mark').innerText()) === 'сосед', 'the match is not marked')
  await shoot(page, 'search-description')
}

export default async function pageTells(page, baseURL) {
  await putDocument(CHAPTER, '<p>Начало главы.</p>')
  await putDocument(`${BOOK}/Заметка.html`, '<p>Заметка тетрадная</p>')
  await putDocument('Архив/Заметка.html', '<p>Заметка архивная</p>')
  await putDocument(`${BOOK}/Описание`, '<p>Вечером пришёл сосед.</p>\n<p>Он принёс яблоки.</p>')
  await openApp(page, baseURL)
  await failedSave(page)
  await refusedMove(page)
  await restoreRemovesChapter(page)
  await refusedBookMove(page)
  await snippetOfDescription(page)
}
