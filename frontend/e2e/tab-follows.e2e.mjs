import { existsSync } from 'node:fs'
import path from 'node:path'
import { assert, editorOf, libraryDir, openApp, putDocument, readDocument, waitFor } from './lib.mjs'

const BOOK = 'Следом'
const RENAMED = 'Следом дальше'
const DRAFTS = 'Черновик следом'
const SHELF = 'Полка следом'
const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)
const tab = (page, rel) => page.locator(`[data-test="tab"][data-path="${rel}"]`)
const onDisk = (rel) => existsSync(path.join(libraryDir(), rel))
const text = async (rel) => (await readDocument(rel)).toString('utf8')

async function menu(page, rel, action) {
  await row(page, rel).click({ button: 'right' })
  await page.locator(`[data-test="context-menu"] [data-action="${action}"]`).click()
}

// Opens a document from the tree and types at its end in the first frame
// that shows its text, with no pause for anything the opening still does.
async function openAndType(page, rel, last, typed) {
  const parts = rel.split('/')
  for (let i = 1; i < parts.length; i++) {
    const folder = parts.slice(0, i).join('/')
    if (!(await row(page, parts.slice(0, i + 1).join('/')).isVisible())) await row(page, folder).click()
  }
  await row(page, rel).dblclick()
  const at = await page.waitForFunction(
    ({ rel, last }) => {
      const p = [...document.querySelectorAll(`[data-editor-for="${rel}"] .tiptap p`)].find((e) => e.textContent === last)
      const box = p?.getBoundingClientRect()
      return box?.height ? { x: box.left + 5, y: box.top + box.height / 2 } : null
    },
    { rel, last },
    { polling: 'raf' },
  )
  const { x, y } = await at.jsonValue()
  await page.mouse.click(x, y)
  await page.keyboard.press('Control+End')
  await page.keyboard.type(typed)
  await waitFor(`${rel} to turn dirty`, async () => (await tab(page, rel).getAttribute('data-dirty')) === 'true')
}

// The versions submenu the tree offers for a path.
async function versionsMenu(page, rel) {
  await row(page, rel).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  const items = await menu.locator('[data-action^="version-"]').evaluateAll((els) => els.map((e) => e.dataset.action))
  await page.keyboard.press('Escape')
  await menu.waitFor({ state: 'detached' })
  return items
}

// A book renamed and a folder dragged elsewhere while their chapters are open
// with unsaved edits: the tabs go with them, Ctrl+S and «Сохранить» on
// closing write the edits at the new place, and a watched book keeps its mark.
export default async function tabFollows(page, baseURL) {
  await putDocument(`${BOOK}/глава.html`, '<p>Начало главы.</p>')
  await putDocument(`${BOOK}/Часть/вторая.html`, '<p>Вторая глава.</p>')
  await putDocument(`${DRAFTS}/сцена.html`, '<p>Сцена.</p>')
  await putDocument(`${SHELF}/заметка.html`, '<p>Заметка.</p>')
  await openApp(page, baseURL)

  await row(page, BOOK).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [data-action="version-submenu"]').hover()
  await page.locator('[data-test="context-menu"] [data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()

  await openAndType(page, `${BOOK}/Часть/вторая.html`, 'Вторая глава.', ' Правка второй.')
  await openAndType(page, `${BOOK}/глава.html`, 'Начало главы.', ' Правка до переименования.')

  await menu(page, BOOK, 'rename')
  await page.locator('[data-test="name-input"]').fill(RENAMED)
  await page.locator('[data-test="name-input"]').press('Enter')
  await page.locator('[data-test="name-dialog"]').waitFor({ state: 'detached' })
  await tab(page, `${RENAMED}/глава.html`).waitFor()
  await tab(page, `${RENAMED}/Часть/вторая.html`).waitFor()
  assert(!(await page.locator(`[data-test="tab"][data-path^="${BOOK}/"]`).count()), 'a tab kept the old folder')

  // The active chapter: Ctrl+S writes it at the new place.
  await editorOf(page, `${RENAMED}/глава.html`).click()
  await page.keyboard.press('Control+s')
  await waitFor('the chapter saved at the new place', async () => (await text(`${RENAMED}/глава.html`)).includes('Правка до переименования.'))
  await waitFor('the tab to turn clean', async () => (await tab(page, `${RENAMED}/глава.html`).getAttribute('data-dirty')) !== 'true')
  assert(!onDisk(`${BOOK}/глава.html`), 'the save brought the old folder back')
  assert(!(await page.locator('[data-test="toast"]', { hasText: 'Не удалось сохранить' }).count()), 'a save failed')

  // The other chapter: closed with «Сохранить».
  await tab(page, `${RENAMED}/Часть/вторая.html`).click()
  await editorOf(page, `${RENAMED}/Часть/вторая.html`).click()
  await page.keyboard.press('Control+w')
  const ask = page.locator('[data-test="dialog"]')
  await ask.locator('[data-test="dialog-button"]', { hasText: 'Сохранить' }).click()
  await tab(page, `${RENAMED}/Часть/вторая.html`).waitFor({ state: 'detached' })
  assert((await text(`${RENAMED}/Часть/вторая.html`)).includes('Правка второй.'), 'closing with «Сохранить» lost the edit')

  // The renamed book is still watched, in the tree and in its versions menu.
  await row(page, RENAMED).locator('[title="Отслеживается"]').waitFor()
  const items = await versionsMenu(page, RENAMED)
  assert(!items.includes('version-track') && items.includes('version-history'), `versions menu of the renamed book: ${items}`)

  // A folder dragged into another carries its open chapter along.
  await openAndType(page, `${DRAFTS}/сцена.html`, 'Сцена.', ' Правка до переноса.')
  await row(page, DRAFTS).dragTo(row(page, SHELF))
  const moved = `${SHELF}/${DRAFTS}/сцена.html`
  await tab(page, moved).waitFor()
  await waitFor('the folder moved on disk', async () => onDisk(moved) && !onDisk(DRAFTS))
  await editorOf(page, moved).click()
  await page.keyboard.press('Control+s')
  await waitFor('the scene saved at the new place', async () => (await text(moved)).includes('Правка до переноса.'))
  assert(!onDisk(DRAFTS), 'the save brought the old folder back')
}
