// The search tab's state, kept by the shell so that it survives switching
// tabs, and opening a document at a hit of the search.
import { reactive } from 'vue'

// store: the tabs store.
export function useSearchTab(store) {
  const search = reactive({ query: '', results: [], isSearching: false, hasSearched: false })

  function clearSearch() {
    search.query = ''
    search.results = []
    search.isSearching = false
    search.hasSearched = false
  }

  const openSearch = () => store.openSearchTab()

  // Selects the occurrence-th match of the query in the document's text
  // (case ignored), once the document's editor is there.
  async function openAtSearchHit({ path, query, occurrence }) {
    const tab = await store.openFile(path, { persistent: true })
    if (!tab) return
    let editor = null
    for (let i = 0; i < 20 && !(editor = store.editorOf(tab)?.editor); i++) {
      await new Promise((r) => setTimeout(r, 100))
    }
    if (!editor || !query) return
    const texts = []
    editor.state.doc.descendants((node, pos) => {
      if (node.isText) texts.push({ pos, text: node.text })
    })
    const whole = texts.map((t) => t.text).join('').toLowerCase()
    const needle = String(query).toLowerCase()
    let at = -1
    for (let n = 0, from = 0; n < Math.max(1, occurrence || 1); n++) {
      at = whole.indexOf(needle, from)
      if (at < 0) return
      from = at + 1
    }
    const size = editor.state.doc.content.size
    const toPos = (offset) => {
      let seen = 0
      for (const t of texts) {
        if (offset >= seen && offset <= seen + t.text.length) return t.pos + (offset - seen)
        seen += t.text.length
      }
      return Math.min(offset + 1, size)
    }
    editor.chain().setTextSelection({ from: toPos(at), to: toPos(at + needle.length) }).scrollIntoView().focus().run()
  }

  function onSearchOpenFile(path, position, query, occurrence) {
    openAtSearchHit({ path, query, occurrence })
  }

  return { search, clearSearch, openSearch, openAtSearchHit, onSearchOpenFile }
}
