import { assert, editorOf, encode1251, openApp, putDocument, shootAtBothSizes } from './lib.mjs'

const BOOK = 'Смешанная книга'
const CHAPTERS = [
  ['Пролог', '<p>Пролог: зима пришла рано.</p>'],
  ['Глава 1', '<p>Глава первая. Снег лёг на крыши.</p>'],
  ['Глава 2.html', '<p>Глава вторая. Река замёрзла к утру.</p>'],
]
const DRAFT = 'Черновик: Пётр уезжает в Санкт-Петербург.'

function today() {
  const d = new Date()
  const two = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

// "Собрать текст" over chapters in UTF-8 and a draft in windows-1251 (by its
// sidecar): the manuscript opens with every chapter's text, and no question
// about its encoding.
export default async function buildTextEncodings(page, baseURL) {
  for (const [name, text] of CHAPTERS) await putDocument(`${BOOK}/${name}`, text)
  await putDocument(`${BOOK}/Черновик.txt`, encode1251(DRAFT))
  await putDocument(`${BOOK}/.Черновик.txt/encoding.json`, '{"version":1,"encoding":"windows-1251","source":"user"}')
  await putDocument(`${BOOK}/.build`, [...CHAPTERS.map(([n]) => n), 'Черновик.txt'].map((n) => `+ ${n}\n`).join(''))
  await openApp(page, baseURL)

  await page.locator(`[data-test="tree-row"][data-path="${BOOK}"]`).click({ button: 'right' })
  await page.locator('[data-test="context-menu"] [role="menuitem"]', { hasText: 'Собрать текст' }).click()
  const dialog = page.locator('[data-test="build-dialog"]')
  await dialog.locator('[data-test="counter"]', { hasText: 'Выбрано файлов: 4 из 4' }).waitFor()
  await dialog.locator('[data-test="build"]').click()
  await dialog.waitFor({ state: 'detached' })

  const result = editorOf(page, `${BOOK}/${BOOK}.${today()}`)
  await result.waitFor()
  const shown = await result.innerText()
  for (const text of [...CHAPTERS.map(([, t]) => t.replace(/<\/?p>/g, '')), DRAFT])
    assert(shown.includes(text), `the manuscript lacks ${JSON.stringify(text)}: ${JSON.stringify(shown)}`)
  assert(!(await page.locator('[data-test="encoding-dialog"]').isVisible()), 'the manuscript asks for its encoding')
  await shootAtBothSizes(page, 'build-text-encodings')
}
