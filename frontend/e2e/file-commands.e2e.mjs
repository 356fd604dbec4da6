import { existsSync } from 'node:fs'
import path from 'node:path'
import { assert, editorOf, libraryDir, openApp, putDocument, readDocument, waitFor } from './lib.mjs'
import { NAME_CHARACTER_TEXT } from '../src/utils/names.js'

const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const onDisk = (rel) => existsSync(path.join(libraryDir(), rel))

async function menu(page, rel, label) {
  await row(page, rel).click({ button: 'right' })
  const item = page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: label })
  await item.first().click()
}

async function answer(page, title, button) {
  const dialog = page.locator('[data-test="dialog"]')
  await waitFor(`the dialog "${title}"`, async () => (await dialog.locator('[data-test="dialog-title"]').innerText()) === title)
  const text = await dialog.locator('[data-test="dialog-text"]').innerText()
  await dialog.locator('[data-test="dialog-button"]', { hasText: button }).click()
  return text
}

// The name dialog's own line of what the server refused.
async function refusal(page, text) {
  const said = page.locator('[data-test="name-dialog"] [data-test="name-error"]')
  await waitFor(`the refusal "${text}"`, async () => (await said.count()) > 0 && (await said.innerText()) === text)
}

// The file tree's context menu creates, renames and deletes files and
// folders on disk, and the open tabs follow.
export default async function fileCommands(page, baseURL) {
  await putDocument('Команды/глава.html', '<p>Глава</p>')
  await putDocument('Команды/Черновики/а.html', '<p>А</p>')
  await putDocument('Команды/Черновики/б.html', '<p>Б</p>')
  await putDocument('Команды/план.md', '# План\n\nПервый шаг')
  await openApp(page, baseURL)

  // The folder's menu, in its order.
  await row(page, 'Команды').click({ button: 'right' })
  const labels = await page.locator('[data-test="context-menu"] [role="menuitem"]').allInnerTexts()
  const expected = ['Новый файл', 'Новая папка', 'Скачать', 'Собрать текст', 'Обновить', 'Переименовать', 'Удалить', 'Версии']
  assert(
    JSON.stringify(labels.filter((l) => l !== 'Новая ссылка').map((l) => l.trim())) === JSON.stringify(expected),
    `folder menu: ${labels}`,
  )
  await page.mouse.click(5, 780)
  await page.locator('[data-test="context-menu"]').waitFor({ state: 'detached' })

  // A new file under the name of an existing folder is refused with the
  // folder's kind, and the dialog stays for another name.
  await menu(page, 'Команды', 'Новый файл')
  const input = page.locator('[data-test="name-input"]')
  await input.fill('Черновики')
  await page.locator('[data-test="name-confirm"]').click()
  const warning = await answer(page, 'Внимание!', 'ОК')
  assert(warning === 'Папка с именем Черновики уже существует.', `warning: ${warning}`)
  // A name the library refuses: the dialog says what is wrong with it and
  // stays open; typing mends it.
  await input.fill('Глава 5.')
  await page.locator('[data-test="name-confirm"]').click()
  await refusal(page, 'Имя не может кончаться точкой или пробелом: уберите их в конце имени.')
  assert(!onDisk('Команды/Глава 5.') && !onDisk('Команды/Глава 5'), 'a refused name made a file')
  // A slash would make folders inside the book: refused in the words a
  // rename uses, and nothing is made.
  await input.fill('Книга/Глава')
  await page.locator('[data-test="name-confirm"]').click()
  await refusal(page, NAME_CHARACTER_TEXT)
  assert(!onDisk('Команды/Книга'), 'a name with a slash made a folder')
  await input.fill('  новая.html ')
  assert(!(await page.locator('[data-test="name-error"]').count()), 'the refusal stayed after the name changed')
  await input.press('Enter')
  await page.locator('[data-test="name-dialog"]').waitFor({ state: 'detached' })
  await waitFor('the new file on disk', async () => onDisk('Команды/новая.html'))
  await row(page, 'Команды/новая.html').waitFor()
  assert(!(await page.locator('[data-test="tab"][data-path="Команды/новая.html"]').count()), 'the new file was opened')

  // A new folder beside a file goes into the file's folder and is selected;
  // a slash in its name is refused first.
  await menu(page, 'Команды/глава.html', 'Новая папка')
  await input.fill('a/b')
  await page.locator('[data-test="name-confirm"]').click()
  await refusal(page, NAME_CHARACTER_TEXT)
  assert(!onDisk('Команды/a'), 'a folder name with a slash made a folder')
  await input.fill('Заметки')
  await page.locator('[data-test="name-confirm"]').click()
  await waitFor('the new folder on disk', async () => onDisk('Команды/Заметки'))
  await row(page, 'Команды/Заметки').waitFor()

  // Deleting a folder saves the open documents first, then closes the tabs
  // of everything under it without asking.
  if (!(await row(page, 'Команды/Черновики').isVisible())) await row(page, 'Команды').click()
  await row(page, 'Команды/Черновики').click()
  await row(page, 'Команды/Черновики/а.html').dblclick()
  await editorOf(page, 'Команды/Черновики/а.html').waitFor()
  await row(page, 'Команды/Черновики/б.html').dblclick()
  await editorOf(page, 'Команды/Черновики/б.html').waitFor()
  await page.waitForTimeout(400)
  await editorOf(page, 'Команды/Черновики/б.html').click()
  await page.keyboard.type(' правка')
  const dirtyTab = page.locator('[data-test="tab"][data-path="Команды/Черновики/б.html"]')
  await waitFor('the tab to turn dirty', async () => (await dirtyTab.getAttribute('data-dirty')) === 'true')
  await menu(page, 'Команды/Черновики', 'Удалить')
  const question = await answer(page, 'Подтверждение удаления', 'Удалить')
  assert(question === 'Вы уверены, что хотите удалить папку Черновики?', `question: ${question}`)
  await waitFor('the folder to be gone', async () => !onDisk('Команды/Черновики'))
  await waitFor('both tabs to close', async () => (await page.locator('[data-test="tab"][data-path^="Команды/Черновики/"]').count()) === 0)
  await row(page, 'Команды/Черновики').waitFor({ state: 'detached' })
  assert(!(await page.locator('[data-test="dialog"]').count()), 'a dialog is still open after deleting')

  // Cancelling a deletion keeps the file.
  await menu(page, 'Команды/новая.html', 'Удалить')
  await answer(page, 'Подтверждение удаления', 'Отмена')
  assert(onDisk('Команды/новая.html'), 'a cancelled deletion removed the file')

  // Renaming an open file renames its tab; the same name changes nothing.
  await row(page, 'Команды/глава.html').dblclick()
  await editorOf(page, 'Команды/глава.html').waitFor()
  await menu(page, 'Команды/глава.html', 'Переименовать')
  assert((await input.inputValue()) === 'глава.html', 'the rename dialog does not start from the old name')
  await page.locator('[data-test="name-confirm"]').click()
  await page.locator('[data-test="name-dialog"]').waitFor({ state: 'detached' })
  assert(onDisk('Команды/глава.html'), 'renaming to the same name changed the file')
  await menu(page, 'Команды/глава.html', 'Переименовать')
  await input.fill('Глава 3. Отъезд.')
  await input.press('Enter')
  await refusal(page, 'Имя не может кончаться точкой или пробелом: уберите их в конце имени.')
  await input.fill('con.txt')
  await input.press('Enter')
  await refusal(page, 'Это имя занято системой (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, .git, git~…), в том числе с любым расширением: выберите другое.')
  assert(onDisk('Команды/глава.html'), 'a refused rename moved the file')
  await input.fill('глава 1.html')
  await input.press('Enter')
  await waitFor('the renamed file on disk', async () => onDisk('Команды/глава 1.html') && !onDisk('Команды/глава.html'))
  assert((await readDocument('Команды/глава 1.html')).toString('utf8') === '<p>Глава</p>', 'the renamed file lost its text')
  const renamed = page.locator('[data-test="tab"][data-path="Команды/глава 1.html"]')
  await renamed.waitFor()
  assert((await renamed.innerText()).includes('глава 1.html'), 'the tab kept its old name')
  await row(page, 'Команды/глава 1.html').waitFor()

  // The tab's own menu pins it.
  await renamed.click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: 'Закрепить' }).click()
  await renamed.locator('[data-test="tab-pin"]').waitFor()

  // A markdown file becomes an editor document beside it.
  await menu(page, 'Команды/план.md', 'В формат редактора')
  await waitFor('the converted document', async () => onDisk('Команды/план'))
  const html = (await readDocument('Команды/план')).toString('utf8')
  assert(html.includes('<h1>План</h1>') && html.includes('Первый шаг'), `converted: ${html}`)
  await row(page, 'Команды/план').waitFor()

  // Deleting a file closes its tab and takes it out of the tree.
  await menu(page, 'Команды/глава 1.html', 'Удалить')
  await answer(page, 'Подтверждение удаления', 'Удалить')
  await waitFor('the file to be gone', async () => !onDisk('Команды/глава 1.html'))
  await renamed.waitFor({ state: 'detached' })
  await row(page, 'Команды/глава 1.html').waitFor({ state: 'detached' })
}
