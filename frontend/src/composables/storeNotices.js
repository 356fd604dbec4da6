// The store's notices of repairs it could not make whole (a watch list
// rebuilt from the histories alone). The server keeps them while the library
// is open; each is shown once per page and library, and stays until the
// writer closes it: it says what to check, which a notice that fades would
// hide. show(text) gives the id that hide(id) takes away.
export function createStoreNotices({ fetchNotices, show, hide = () => {} }) {
  const shown = new Map() // text -> id of its notice
  let library = 0
  const poll = oneAtATime(async () => {
    const asked = library
    let notices
    try {
      notices = await fetchNotices()
    } catch {
      return // the next poll asks again
    }
    if (asked !== library) return // an answer about the library before
    for (const text of Array.isArray(notices) ? notices : []) {
      if (typeof text !== 'string' || !text.trim() || shown.has(text)) continue
      shown.set(text, show(text))
    }
  })
  // Another library: its notices are its own, and the last one's go.
  function reset() {
    library++
    for (const id of shown.values()) hide(id)
    shown.clear()
  }
  return { poll, reset }
}

// `run` (an async function) wrapped so that a call while an earlier call is
// still running starts nothing and gives the running one's promise.
export function oneAtATime(run) {
  let running = null
  return () => {
    if (!running) running = Promise.resolve(run()).finally(() => (running = null))
    return running
  }
}
