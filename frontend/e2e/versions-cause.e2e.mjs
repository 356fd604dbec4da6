// A library whose version store could not be opened at start: the versions
// panel says why in its red box, and a cause that carries a long path with
// no space in it wraps inside the panel instead of running past its right
// edge, in a wide and in a narrow window. The store is made unopenable the
// way a damaged library folder does it: its lock file is a folder.
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { assert, openApp, shootAtBothSizes } from './lib.mjs'
import { startOneProgram } from './two-programs.mjs'

// The program's folder, and so every path in the cause, carries this name.
const FOLDER = 'Библиотека_с_очень_длинным_именем_папки_без_единого_пробела_в_названии'
const SIZES = [
  { width: 1400, height: 900 },
  { width: 1024, height: 700 },
]

// Where the red box and its text stand against the panel that holds it.
const measure = (box) =>
  box.evaluate((el) => {
    const panel = el.closest('[data-test="version-sidebar"]').parentElement.getBoundingClientRect()
    const r = el.getBoundingClientRect()
    const text = el.querySelector('span') ?? el
    const lineHeight = parseFloat(getComputedStyle(text).lineHeight)
    return {
      left: r.left,
      right: r.right,
      panelLeft: panel.left,
      panelRight: panel.right,
      spill: el.scrollWidth - el.clientWidth,
      lines: Math.round(text.getBoundingClientRect().height / lineHeight),
    }
  })

export default async function (page) {
  const program = await startOneProgram(`versions-cause-${FOLDER}`, async (library) => {
    await mkdir(path.join(library, '.quorvel.lock'))
    await writeFile(path.join(library, 'Заметка.html'), '<p>Текст</p>')
  })
  try {
    await openApp(page, program.url)
    await page.locator('[data-test="rail-versions"]').click()
    const box = page.locator('[data-test="versions-error"]')
    await box.waitFor()
    const said = await box.innerText()
    assert(said.startsWith('История версий недоступна: не удалось открыть хранилище: '), `the cause: ${said}`)
    assert(said.includes(FOLDER), `the cause names no folder: ${said}`)
    for (const size of SIZES) {
      await page.setViewportSize(size)
      const m = await measure(box)
      const at = `${size.width}×${size.height}: ${JSON.stringify(m)}`
      assert(m.right <= m.panelRight + 0.5 && m.left >= m.panelLeft - 0.5, `the red box leaves the panel at ${at}`)
      assert(m.spill <= 1, `the cause runs past its box at ${at}`)
      assert(m.lines >= 2, `the cause is not wrapped at ${at}`)
    }
    await shootAtBothSizes(page, 'versions-cause')
  } finally {
    await program.stop()
  }
}
