import path from 'node:path'
import { fileURLToPath } from 'node:url'

const artifacts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'e2e-artifacts')

// The start page loads /api/config through the real server and shows it.
export default async function home(page, baseURL) {
  const response = await page.goto(baseURL)
  if (!response?.ok()) throw new Error(`GET ${baseURL}: ${response?.status()}`)

  // Wait for either outcome so that a failed load is reported at once.
  await page.locator('[data-test="config"], [data-test="config-error"]').waitFor()
  const config = page.locator('[data-test="config"]')
  if (!(await config.isVisible())) throw new Error('the page could not load /api/config')
  const text = await config.innerText()
  for (const expected of [/Автосохранение: (включено|выключено)/, /Проверка ИИ: (включена|выключена)/]) {
    if (!expected.test(text)) throw new Error(`config text ${JSON.stringify(text)} lacks ${expected}`)
  }
  if ((await page.title()) !== 'Кворвель') throw new Error(`title ${await page.title()}`)

  await page.screenshot({ path: path.join(artifacts, 'home.png'), fullPage: true })
}
