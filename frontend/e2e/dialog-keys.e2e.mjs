import { existsSync } from 'node:fs'
import path from 'node:path'
import { assert, editorOf, libraryDir, openApp, openFromTree, putDocument, readDocument } from './lib.mjs'

const BOOK = 'Клавиши'
const CHAPTER = `${BOOK}/глава.html`
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const onDisk = (rel) => existsSync(path.join(libraryDir(), rel))
const gone = (locator) => locator.waitFor({ state: 'detached' })

async function menu(page, rel, label) {
  await row(page, rel).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: label }).first().click()
}

async function versionsMenu(page, rel, action) {
  await row(page, rel).click({ button: 'right' })
  const m = page.locator('[data-test="context-menu"]')
  await m.locator('[data-action="version-submenu"]').hover()
  await m.locator(`[data-action="${action}"]`).click()
}

// Escape closes the page's dialogs as their "Отмена" does, one at a time
// when one lies over another, and Enter presses the one primary button,
// also when the keyboard was left in the text behind the dialog.
export default async function dialogKeys(page, baseURL) {
  await putDocument(CHAPTER, '<p>Начало главы.</p>')
  await openApp(page, baseURL)

  // A new file: Escape creates nothing.
  await menu(page, BOOK, 'Новый файл')
  const nameDialog = page.locator('[data-test="name-dialog"]')
  await page.locator('[data-test="name-input"]').fill('лишний.html')
  await page.keyboard.press('Escape')
  await gone(nameDialog)
  assert(!onDisk(`${BOOK}/лишний.html`), 'Escape created the file')

  // Renaming: Escape keeps the old name.
  await row(page, BOOK).click()
  await menu(page, CHAPTER, 'Переименовать')
  await page.locator('[data-test="name-input"]').fill('другая.html')
  await page.keyboard.press('Escape')
  await gone(nameDialog)
  assert(onDisk(CHAPTER) && !onDisk(`${BOOK}/другая.html`), 'Escape renamed the file')

  // A new book: Enter in the description is a new line; Escape closes.
  await page.locator('[data-test="functions-button"]').click()
  await page.locator('[data-test="menu-new-book"]').click()
  const newBook = page.locator('[data-test="new-book-dialog"]')
  await page.locator('[data-test="new-book-name"]').fill('Пробная')
  await page.locator('[data-test="new-book-description"]').fill('первая строка')
  await page.keyboard.press('Enter')
  await page.keyboard.type('вторая строка')
  const description = await page.locator('[data-test="new-book-description"]').inputValue()
  assert(description === 'первая строка\nвторая строка', `description: ${JSON.stringify(description)}`)
  await page.keyboard.press('Escape')
  await gone(newBook)
  assert(!onDisk('Пробная'), 'the book was created')

  // Closing a tab with unsaved edits while typing: Escape keeps the tab,
  // Enter saves it; neither reaches the text.
  await openFromTree(page, CHAPTER)
  const editor = editorOf(page, CHAPTER)
  await editor.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' Правка')
  const tab = page.locator(`[data-test="tab"][data-path="${CHAPTER}"]`)
  await page.locator(`[data-test="tab"][data-path="${CHAPTER}"][data-dirty="true"]`).waitFor()
  const question = page.locator('[data-test="dialog"]', { hasText: 'Несохранённые изменения' })
  await page.keyboard.press('Control+w')
  await question.waitFor()
  await page.keyboard.press('Escape')
  await gone(question)
  assert((await tab.count()) === 1, 'Escape closed the tab')
  await page.keyboard.press('Control+w')
  await question.waitFor()
  await page.keyboard.press('Enter')
  await gone(tab)
  const saved = (await readDocument(CHAPTER)).toString('utf8')
  assert(saved === '<p>Начало главы. Правка</p>', `saved: ${JSON.stringify(saved)}`)

  // Saving a version: Escape leaves the dialog and saves nothing; Enter in
  // the title saves once.
  await versionsMenu(page, BOOK, 'version-track')
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  await putDocument(CHAPTER, '<p>Второй вариант.</p>')
  const save = page.locator('[data-test="version-save-dialog"]')
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  await save.locator('[data-test="version-title"]').waitFor()
  await page.keyboard.press('Escape')
  await gone(save)
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  await save.locator('[data-test="version-title"]').fill('Первая')
  await page.keyboard.press('Enter')
  await gone(save)

  // History: Escape answers the restore question first, then the dialog.
  await versionsMenu(page, BOOK, 'version-history')
  const history = page.locator('[data-test="version-history"]')
  const first = history.locator('[data-test="history-row"]', { hasText: 'Первая' })
  await first.locator('[data-test="history-restore"]').click()
  await history.locator('[data-test="restore-question"]').waitFor()
  await page.keyboard.press('Escape')
  await gone(history.locator('[data-test="restore-question"]'))
  assert(await history.isVisible(), 'Escape closed the history with its question')
  await page.keyboard.press('Escape')
  await gone(history)

  // All versions: Escape closes the open book list, then the dialog.
  await page.locator('[data-test="rail-versions"]').click()
  await page.locator('[data-test="versions-all-versions"]').click()
  const all = page.locator('[data-test="version-all"]')
  await all.locator('[data-test="all-row"]').first().waitFor()
  await all.locator('[data-test="all-book"]').click()
  const list = all.locator('ul.menu')
  await list.waitFor()
  await page.keyboard.press('Escape')
  await gone(list)
  assert(await all.isVisible(), 'Escape in the book field closed the dialog')
  await page.keyboard.press('Escape')
  await gone(all)

  // Servers: the form over the list closes first.
  await page.locator('[data-test="versions-remotes"]').click()
  const servers = page.locator('[data-test="remote-list"]')
  await servers.locator('[data-test="remote-list-empty"]').waitFor()
  await servers.locator('[data-test="remote-add"]').click()
  const form = page.locator('[data-test="server-form"]')
  await form.waitFor()
  await page.keyboard.press('Escape')
  await gone(form)
  assert(await servers.isVisible(), 'Escape closed the server list with the form')
  await page.keyboard.press('Escape')
  await gone(servers)

  // Autosave settings close without saving.
  await page.locator('[data-test="versions-autosave-settings"]').click()
  const autosave = page.locator('[data-test="autosave-dialog"]')
  await autosave.locator('[data-test="autosave-enabled"]').waitFor()
  await page.keyboard.press('Escape')
  await gone(autosave)

  let last = (await readDocument(CHAPTER)).toString('utf8')
  assert(last === '<p>Второй вариант.</p>', `the chapter changed: ${JSON.stringify(last)}`)

  // The versions panel's questions: Escape leaves things as they are, Enter
  // does what the question offers, with the keyboard still on the page.
  const bookRow = page.locator(`[data-test="version-row"][data-path="${BOOK}"]`)
  const question2 = page.locator('[data-test="version-confirm"]')
  const ask = async (action) => {
    await bookRow.click({ button: 'right' })
    await page.locator(`[data-test="context-menu"] [data-action="${action}"]`).click()
    await question2.waitFor()
  }
  await putDocument(CHAPTER, '<p>Правка на диске.</p>')
  await page.locator('[data-test="versions-refresh"]').click()
  await ask('version-discard')
  await page.keyboard.press('Escape')
  await gone(question2)
  last = (await readDocument(CHAPTER)).toString('utf8')
  assert(last === '<p>Правка на диске.</p>', `Escape put the version back: ${JSON.stringify(last)}`)
  await ask('version-discard')
  await page.keyboard.press('Enter')
  await gone(question2)
  last = (await readDocument(CHAPTER)).toString('utf8')
  assert(last === '<p>Второй вариант.</p>', `Enter did not put the version back: ${JSON.stringify(last)}`)

  // "Не следить" from the file tree: Enter stops watching the book.
  if (!(await row(page, BOOK).isVisible())) await page.locator('[data-test="rail-files"]').click()
  await versionsMenu(page, BOOK, 'version-unwatch')
  await question2.waitFor()
  await page.keyboard.press('Enter')
  await gone(question2)
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor({ state: 'detached' })

  // The file tree's context menu closes on Escape, the keyboard left on the
  // row it was opened on.
  await row(page, CHAPTER).click({ button: 'right' })
  const treeMenu = page.locator('[data-test="context-menu"]')
  await treeMenu.waitFor()
  await page.keyboard.press('Escape')
  await gone(treeMenu)
}
