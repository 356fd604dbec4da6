import { assert, editorOf, openApp, openFromTree, putDocument, shootAtBothSizes, waitFor } from './lib.mjs'

const BOOK = 'Вкладки'
const NAMES = Array.from({ length: 10 }, (_, i) => `Глава ${i + 1}, довольно длинное название.html`)

// Whether the active tab's name and unsaved mark lie inside the visible
// part of the tab strip (not under its arrows or past its edge).
const activeInView = (page) =>
  page.evaluate(() => {
    const strip = document.querySelector('[data-test="tab-strip"]').getBoundingClientRect()
    const dirty = document.querySelector('[data-test="tab"][data-dirty="true"]')
    const mark = dirty?.querySelector('[data-test="tab-dirty"]')
    if (!mark) return false
    const name = dirty.querySelector('span[title]').getBoundingClientRect()
    const m = mark.getBoundingClientRect()
    const ok = name.left >= strip.left - 1 && m.right <= strip.right + 1
    return ok || `strip ${strip.left}..${strip.right}, name from ${name.left}, mark to ${m.right}`
  }).then((r) => {
    if (r !== true) throw new Error(String(r))
    return true
  })
// Many open chapters, the last one active with unsaved edits: a window made
// narrower keeps that tab and its mark in view.
export default async function tabStrip(page, baseURL) {
  for (const name of NAMES) await putDocument(`${BOOK}/${name}`, `<p>${name}</p>`)
  await page.setViewportSize({ width: 1400, height: 900 })
  await openApp(page, baseURL)
  for (const name of NAMES) await openFromTree(page, `${BOOK}/${name}`)
  const last = `${BOOK}/${NAMES.at(-1)}`
  await editorOf(page, last).click()
  await page.keyboard.press('End')
  await page.keyboard.type(' правка')
  await page.locator(`[data-test="tab"][data-path="${last}"][data-dirty="true"]`).waitFor()
  const overflowing = await page.locator('[data-test="tab-scroll"]').isVisible()
  assert(overflowing, 'the tabs fit the strip at 1400 px: the test shows nothing')
  await waitFor('the active tab in view at 1400 px', () => activeInView(page))

  await page.setViewportSize({ width: 1024, height: 700 })
  await waitFor('the active tab in view at 1024 px', () => activeInView(page))
  await shootAtBothSizes(page, 'tab-strip')
}
