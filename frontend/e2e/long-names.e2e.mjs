import path from 'node:path'
import { artifacts, assert, openApp, putDocument, waitFor } from './lib.mjs'

const BOOK = 'Длинные имена'
const COPIES = ['10-15-07', '10-15-42', '11-02-19'].map((t) => `Глава вторая (локальная 2026-12-13 ${t}).html`)
const TITLE = 'Черновик перед большой правкой второй главы, где Пётр уезжает в Санкт-Петербург'
const SIZES = [
  { width: 1400, height: 900 },
  { width: 1024, height: 700 },
]

const row = (page, rel) => page.locator(`[data-test="tree-row"][data-path="${rel}"]`)

// Every text cut short under `selector` and whether its full text is offered
// as a tooltip (its own title or that of the row around it).
function cutNames(page, selector) {
  return page.locator(selector).evaluate((root) => {
    const cut = []
    for (const e of root.querySelectorAll('*')) {
      if (!e.getClientRects().length || getComputedStyle(e).textOverflow !== 'ellipsis') continue
      if (e.scrollWidth <= e.clientWidth) continue
      const text = e.textContent.trim()
      cut.push({ text, shown: (e.closest('[title]')?.getAttribute('title') ?? '').includes(text) })
    }
    return cut
  })
}

async function expectTooltips(page, selector, what, least) {
  const cut = await cutNames(page, selector)
  assert(cut.length >= least, `${what}: ${cut.length} cut names, expected at least ${least}`)
  const bare = cut.filter((c) => !c.shown).map((c) => c.text)
  assert(bare.length === 0, `${what}: cut names with no tooltip: ${JSON.stringify(bare)}`)
}

const shot = (page, size, name) => page.screenshot({ path: path.join(artifacts, `long-names-${size.width}-${name}.png`) })

// Three set-aside copies whose names differ only past the panel's edge can be
// told apart by their tooltips, in the files and the versions panel, and the
// all-versions filters are wide enough to read what is typed.
export default async function longNames(page, baseURL) {
  for (const name of COPIES) await putDocument(`${BOOK}/${name}`, '<p>Текст</p>')
  await openApp(page, baseURL)

  await row(page, BOOK).click({ button: 'right' })
  const menu = page.locator('[data-test="context-menu"]')
  await menu.locator('[data-action="version-submenu"]').hover()
  await menu.locator('[data-action="version-track"]').click()
  await row(page, BOOK).locator('[title="Отслеживается"]').waitFor()
  await row(page, BOOK).locator('[title="Сохранить текущую версию"]').click()
  const save = page.locator('[data-test="version-save-dialog"]')
  await save.locator('[data-test="version-title"]').fill(TITLE)
  await save.locator('[data-test="version-save"]').click()
  await save.waitFor({ state: 'detached' })
  for (const name of COPIES) await putDocument(`${BOOK}/${name}`, '<p>Текст с правкой</p>')
  if (!(await row(page, `${BOOK}/${COPIES[0]}`).isVisible())) await row(page, BOOK).click()

  for (const size of SIZES) {
    await page.setViewportSize(size)
    if (!(await row(page, BOOK).isVisible())) await page.locator('[data-test="rail-files"]').click()
    await row(page, `${BOOK}/${COPIES[2]}`).waitFor()
    await expectTooltips(page, '[data-test="side-panel"]', `files at ${size.width}`, COPIES.length)
    await shot(page, size, 'tree')

    await page.locator('[data-test="rail-versions"]').click()
    const sidebar = page.locator('[data-test="version-sidebar"]')
    await sidebar.locator('[data-test="versions-refresh"]').click()
    await waitFor('the changed copies in the versions panel', async () =>
      (await sidebar.locator('[data-test="version-row"]', { hasText: 'Глава вторая' }).count()) === COPIES.length)
    await expectTooltips(page, '[data-test="version-sidebar"]', `versions panel at ${size.width}`, COPIES.length)
    await shot(page, size, 'versions-panel')

    await sidebar.locator('[data-test="versions-all-versions"]').click()
    const all = page.locator('[data-test="version-all"]')
    await all.locator('[data-test="all-row"]', { hasText: 'Черновик' }).waitFor()
    for (const field of ['all-book', 'all-title']) {
      const width = (await all.locator(`[data-test="${field}"]`).boundingBox()).width
      assert(width >= 300, `${field} at ${size.width} is ${width}px wide`)
    }
    await all.locator('[data-test="all-title"]').fill('правкой второй главы, где Пётр')
    await all.locator('[data-test="all-row"]', { hasText: 'Черновик' }).waitFor()
    await expectTooltips(page, '[data-test="version-all"]', `all versions at ${size.width}`, 1)
    await shot(page, size, 'all-versions')
    await all.locator('button', { hasText: 'Закрыть' }).click()
    await all.waitFor({ state: 'detached' })
  }
}
