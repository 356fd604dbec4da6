// The store's notices of repairs it could not make whole (a watch list
// rebuilt from the histories alone). The server keeps them while the library
// is open; each is shown once per page, and stays until the writer closes
// it: it says what to check, which a notice that fades would hide.
export function createStoreNotices({ fetchNotices, show }) {
  const shown = new Set()
  async function poll() {
    let notices
    try {
      notices = await fetchNotices()
    } catch {
      return // the next poll asks again
    }
    for (const text of Array.isArray(notices) ? notices : []) {
      if (typeof text !== 'string' || !text.trim() || shown.has(text)) continue
      shown.add(text)
      show(text)
    }
  }
  return { poll }
}
