import { assert, editorOf, openApp, putDocument, waitFor } from './lib.mjs'

// Single clicks on plain-text files keep replacing one preview tab: the
// editor turning the loaded text into its own HTML is not an edit, so the
// preview neither turns dirty nor becomes permanent.
export default async function previewReuse(page, baseURL) {
  for (const n of ['1', '2', '3']) await putDocument(`Превью/заметка ${n}.txt`, `строка ${n}\nещё строка`)
  await openApp(page, baseURL)
  await page.locator('[data-test="tree-row"][data-path="Превью"]').click()

  const tabs = page.locator('[data-test="tab"]')
  for (const n of ['1', '2', '3']) {
    const rel = `Превью/заметка ${n}.txt`
    await page.locator(`[data-test="tree-row"][data-path="${rel}"]`).click()
    await waitFor(`the preview of ${rel}`, async () => (await editorOf(page, rel).innerText()).includes(`строка ${n}`))
    // Longer than the editor's report delay and the activation's pauses.
    await page.waitForTimeout(500)
    const state = await tabs.evaluateAll((els) =>
      els.map((e) => ({ path: e.dataset.path, dirty: e.dataset.dirty, preview: e.classList.contains('italic') })),
    )
    assert(
      JSON.stringify(state) === JSON.stringify([{ path: rel, dirty: 'false', preview: true }]),
      `after clicking ${rel}: ${JSON.stringify(state)}`,
    )
  }
}
