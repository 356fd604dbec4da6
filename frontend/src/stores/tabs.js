// The tab model of the page: which documents are open, in which order, which
// one is active, which have unsaved changes, and how the set of tabs survives
// a restart. Components render it; everything that decides lives here so it
// can be exercised without a browser.
import { computed, nextTick, reactive, ref } from 'vue'
import { markdownToHtml } from '../editor/markdown.js'
import { markdownFrame } from '../editor/markdown/frame.js'
import { decodeBytes, isBinaryPath, isImagePath, isMarkdownPath, looksBinary } from '../utils/encoding.js'

export const SESSION_TABS_KEY = 'sessionTabs'

export const NOT_SUPPORTED_TITLE = 'Файл не поддерживается'
export const REREAD_FAILED = 'Не удалось перечитать файл — кодировка не применена, файл не изменён.'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function nameOf(path) {
  const parts = String(path ?? '').split('/').filter(Boolean)
  return parts.length ? parts[parts.length - 1] : 'Untitled'
}

// Where `path` is after `from` became `to`: the same path when it is `from`
// itself or lies inside it, null when the move did not touch it.
export function movedPath(path, from, to) {
  if (!path || !from) return null
  if (path === from) return to
  if (path.startsWith(`${from}/`)) return to + path.slice(from.length)
  return null
}

function randomSuffix() {
  let s = ''
  while (s.length < 7) s += Math.random().toString(36).slice(2)
  return s.slice(0, 7)
}

function sessionEntry(tab) {
  return {
    path: tab.path,
    name: tab.name,
    type: tab.type,
    isPinned: !!tab.isPinned,
    isTemporary: !!tab.isTemporary,
    cursorPosition: tab.cursorPosition,
    scrollPosition: tab.scrollPosition,
    fontSize: tab.fontSize,
  }
}

// deps: files (files API client), dialogs { show(opts), error(text) },
// askEncoding(mode, label, path), storage (localStorage-like), mergeSession,
// getSession(), and hooks the shell wires to other panels: expandTree(path),
// loadBookmarks(path), onDirtyActive(tab, changedAt), tabClosed(id),
// saveTab(tab).
export function createTabsStore(deps) {
  const tabs = ref([])
  const activeTabId = ref(null)
  const selectedPath = ref('')
  const editors = new Map() // tab id -> editor component instance
  const baseline = { tabId: null, pending: false }
  let lastId = ''
  const hooks = {
    expandTree: () => {},
    loadBookmarks: () => {},
    onDirtyActive: () => {},
    tabClosed: () => {},
    saveTab: async () => false,
    ...deps.hooks,
  }

  const activeTab = computed(() => tabs.value.find((t) => t.id === activeTabId.value) ?? null)

  const displayTabs = computed(() => {
    const pinned = tabs.value.filter((t) => t.isPinned)
    const ordinary = tabs.value.filter((t) => !t.isPinned && !t.isTemporary)
    const temporary = tabs.value.filter((t) => !t.isPinned && t.isTemporary)
    return [...pinned, ...ordinary, ...temporary]
  })

  function newId() {
    let id = String(Date.now())
    if (id <= lastId || tabs.value.some((t) => t.id === id)) id = `${Date.now()}-${randomSuffix()}`
    lastId = id
    return id
  }

  const find = (id) => tabs.value.find((t) => t.id === id) ?? null
  const findByPath = (path) => tabs.value.find((t) => t.path === path && t.type !== 'search') ?? null

  function registerEditor(id, instance) {
    if (instance) editors.set(id, instance)
    else {
      editors.delete(id)
      if (baseline.tabId === id) baseline.pending = false
    }
  }
  const editorOf = (tab) => (tab ? editors.get(tab.id) ?? null : null)

  function setBaselineMarker(tab) {
    baseline.tabId = tab.id
    baseline.pending = true
  }

  async function notSupported(name) {
    await deps.dialogs.show({
      title: NOT_SUPPORTED_TITLE,
      text: 'Файл ' + name + ' не может быть открыт для редактирования.',
      lines: ['Бинарные файлы не поддерживаются для редактирования.'],
      buttons: [{ label: ' OK ', value: true, primary: true }],
    })
  }

  // ---- session of tabs ----------------------------------------------------

  function buildSessionRecord() {
    const order = displayTabs.value.filter((t) => t.type !== 'search')
    const pinned = order.filter((t) => t.isPinned && !t.isTemporary).map(sessionEntry)
    const ordinary = order.filter((t) => !t.isPinned && !t.isTemporary)
    const last = ordinary.length ? sessionEntry(ordinary[ordinary.length - 1]) : null
    const active = activeTab.value
    return { pinned, lastActive: last, activeTabPath: active && active.path ? active.path : null }
  }

  function saveSessionTabs() {
    const record = buildSessionRecord()
    try {
      deps.storage.setItem(SESSION_TABS_KEY, JSON.stringify(record))
    } catch (err) {
      console.warn('Failed to store session tabs:', err)
    }
    deps.mergeSession({ sessionTabs: record })
  }

  function clearSessionTabs() {
    deps.storage.removeItem(SESSION_TABS_KEY)
    deps.mergeSession({ sessionTabs: { pinned: [], lastActive: null, activeTabPath: null } })
  }

  // ---- activation -----------------------------------------------------------

  function storeEditorPosition(tab) {
    const editor = editorOf(tab)
    if (!editor || tab.type !== 'editor') return
    try {
      tab.cursorPosition = editor.getCursorPosition()
      tab.scrollPosition = editor.getScrollPosition()
      tab.fontSize = editor.getScaleFactor()
    } catch (err) {
      console.warn('Failed to read editor position:', err)
    }
  }

  const inputCount = (editor) => editor?.userInputCount?.() ?? 0

  // The editor of a tab just shown gets the focus and its stored cursor,
  // scroll and scale in the same tick as it appears, so that it is ready for
  // the user's first keystroke. Once the user has clicked or typed in it
  // since the activation began, nothing is moved any more; a tab activated
  // again while it is already in front keeps its cursor where it is.
  async function prepareEditor(tab, id, { skipRestore, again, inputBefore }) {
    if (activeTabId.value !== id || tab.type !== 'editor') return
    const editor = editorOf(tab)
    if (!editor) return
    await editor.whenReady?.()
    if (activeTabId.value !== id || inputCount(editor) !== inputBefore) return
    editor.focusEditor()
    if (!skipRestore && !again) {
      editor.setCursorPosition(tab.cursorPosition || 0)
      editor.setScrollPosition(tab.scrollPosition || 0)
    }
    if (tab.fontSize > 0 && !again) editor.setScaleFactor(tab.fontSize)
  }

  async function activateTab(id, { skipRestore = false } = {}) {
    const tab = find(id)
    if (!tab) return
    const leaving = activeTab.value
    const again = leaving?.id === id
    if (leaving && !again) storeEditorPosition(leaving)
    const inputBefore = inputCount(editorOf(tab))
    activeTabId.value = id
    saveSessionTabs()
    if (tab.path) selectedPath.value = tab.path
    if (tab.isDirty) hooks.onDirtyActive(tab)
    await nextTick()
    await prepareEditor(tab, id, { skipRestore, again, inputBefore })
    if (tab.path) {
      await hooks.expandTree(tab.path)
      await sleep(100)
      await hooks.expandTree(tab.path)
    }
  }

  // ---- reading a document into a tab ----------------------------------------

  // Reads a file for an editor tab: decoded text, the encoding fields, and the
  // editor HTML to show. null when it cannot be read.
  async function readDocument(path, markdown) {
    const result = await deps.files.readFile(path)
    if (!result.success) {
      console.error('Failed to open file:', result.error)
      return null
    }
    return {
      text: result.content,
      html: markdown ? markdownToHtml(result.content) : result.content,
      frame: markdown ? markdownFrame(result.content) : null,
      encoding: result.encoding,
      encodingSource: result.encodingSource,
      encodingMismatch: result.mismatch,
    }
  }

  // What an editor tab holds of a document read by readDocument.
  function tabFields(doc) {
    return {
      content: doc.html,
      originalContent: doc.html,
      markdownFrame: doc.frame,
      encoding: doc.encoding,
      encodingSource: doc.encodingSource,
      encodingMismatch: doc.encodingMismatch,
    }
  }

  // Re-reads the stored bytes and decodes them with a label. Returns the
  // decoded text and its display form, or null after telling the user.
  async function redecode(tab, label) {
    const raw = await deps.files.readFileRaw(tab.path)
    if (!raw.success) {
      await deps.dialogs.error(REREAD_FAILED)
      return null
    }
    const text = decodeBytes(raw.buffer, label)
    return { text, html: tab.markdown ? markdownToHtml(text) : text, frame: tab.markdown ? markdownFrame(text) : null }
  }

  // Pushes the tab's content into its existing editor. A tab without an
  // editor gets one built from its content, which reports nothing, so only an
  // existing editor gets the baseline marker.
  function reloadEditor(tab) {
    const editor = editorOf(tab)
    if (!editor || tab.type !== 'editor') return
    setBaselineMarker(tab)
    nextTick(() => editor.forceReloadContent())
  }

  // An editor tab whose encoding is unknown asks for one; the chosen label
  // re-decodes the stored bytes. Nothing is written.
  async function askUnknownEncoding(tab) {
    if (tab.type !== 'editor' || tab.encoding !== 'unknown' || deps.isEncodingQuestionOpen?.()) return
    const label = await deps.askEncoding('open-as', 'unknown', tab.path)
    if (!label || !find(tab.id)) return
    const decoded = await redecode(tab, label)
    if (!decoded) return
    tab.content = decoded.html
    tab.originalContent = decoded.html
    tab.markdownFrame = decoded.frame
    tab.isDirty = false
    tab.encoding = label
    tab.encodingSource = 'user'
    tab.encodingConfirmed = true
    tab.encodingMismatch = false
    reloadEditor(tab)
  }

  function afterEditorOpened(tab) {
    hooks.loadBookmarks(tab.path)
    askUnknownEncoding(tab)
  }

  // ---- opening ----------------------------------------------------------------

  // A tab already open for the path comes forward; opening it for keeps makes
  // a temporary tab permanent.
  async function showOpenTab(tab, persistent) {
    if (persistent && tab.isTemporary) tab.isTemporary = false
    await activateTab(tab.id)
    return tab
  }

  // Reads for opening that are under way, by path: the two clicks of a double
  // click open the same file twice, and a book-length file is read once.
  const openingReads = new Map()
  function readForOpening(path, markdown) {
    let read = openingReads.get(path)
    if (!read) {
      read = readDocument(path, markdown).finally(() => openingReads.delete(path))
      openingReads.set(path, read)
    }
    return read
  }

  async function openFile(path, { persistent = true } = {}) {
    selectedPath.value = path
    const existing = findByPath(path)
    if (existing) return showOpenTab(existing, persistent)
    const lower = path.toLowerCase()
    const type = isImagePath(lower) ? 'image' : 'editor'
    const name = nameOf(path)
    if (type === 'editor' && isBinaryPath(lower)) {
      await notSupported(name)
      return null
    }
    const markdown = type === 'editor' && isMarkdownPath(lower)
    let fields = { content: '', originalContent: '', markdownFrame: null }
    if (type === 'editor') {
      const doc = await readForOpening(path, markdown)
      if (!doc) return null
      if (looksBinary(doc.text)) {
        await notSupported(name)
        return null
      }
      fields = tabFields(doc)
    }
    // The file may have been opened by another call while this one read it.
    const raced = findByPath(path)
    if (raced) return showOpenTab(raced, persistent)

    if (!persistent) {
      const temp = tabs.value.find((t) => t.isTemporary)
      if (temp && temp.isDirty) {
        temp.isTemporary = false
      } else if (temp) {
        if (temp.type !== type && baseline.tabId === temp.id) baseline.pending = false
        Object.assign(temp, {
          name,
          path,
          type,
          markdown,
          encoding: undefined,
          encodingSource: undefined,
          encodingMismatch: undefined,
          ...fields,
          isDirty: false,
          cursorPosition: undefined,
          scrollPosition: undefined,
          fontSize: undefined,
          encodingConfirmed: undefined,
        })
        // The marker goes up before anything can render: the editor picks the
        // new text up from its property at once and reports its own HTML of
        // it well before the activation's pauses are over.
        reloadEditor(temp)
        await activateTab(temp.id)
        if (type === 'editor') afterEditorOpened(temp)
        return temp
      }
    }

    const tab = reactive({
      id: newId(),
      name,
      path,
      type,
      markdown,
      isDirty: false,
      isTemporary: !persistent,
      isPinned: false,
      ...fields,
    })
    tabs.value.push(tab)
    const added = find(tab.id)
    await activateTab(added.id)
    if (type === 'editor') afterEditorOpened(added)
    return added
  }

  // ---- restoring ----------------------------------------------------------

  async function restoreEntry(entry, pinned) {
    const type = entry.type === 'image' ? 'image' : 'editor'
    const markdown = type === 'editor' && isMarkdownPath(entry.path.toLowerCase())
    let fields = { content: '', originalContent: '', markdownFrame: null }
    if (type === 'editor') {
      const doc = await readDocument(entry.path, markdown)
      if (!doc) {
        console.warn('Skipping a restored tab that cannot be read:', entry.path)
        return null
      }
      fields = tabFields(doc)
    }
    return {
      id: `${Date.now()}-${randomSuffix()}`,
      name: entry.name || nameOf(entry.path),
      path: entry.path,
      type,
      markdown,
      isDirty: false,
      isTemporary: false,
      isPinned: pinned,
      cursorPosition: entry.cursorPosition,
      scrollPosition: entry.scrollPosition,
      fontSize: entry.fontSize,
      ...fields,
    }
  }

  async function restoreSession() {
    const activeBefore = activeTabId.value
    try {
      const stored = deps.storage.getItem(SESSION_TABS_KEY)
      const fromServer = deps.getSession()?.sessionTabs
      if (fromServer && stored == null) {
        deps.storage.setItem(SESSION_TABS_KEY, JSON.stringify(fromServer))
      }
      const text = deps.storage.getItem(SESSION_TABS_KEY)
      if (!text) return
      const record = JSON.parse(text)
      if (!record || typeof record !== 'object') return
      const validEntry = (e) => e && typeof e.path === 'string' && e.path
      const pinnedEntries = (Array.isArray(record.pinned) ? record.pinned : []).filter(validEntry)
      const pinned = (await Promise.all(pinnedEntries.map((e) => restoreEntry(e, true)))).filter(Boolean)
      let last = null
      if (validEntry(record.lastActive) && !pinned.some((t) => t.path === record.lastActive.path)) {
        last = await restoreEntry(record.lastActive, false)
      }
      const restored = last ? [...pinned, last] : pinned
      const fresh = restored.filter((t) => !findByPath(t.path))
      if (!fresh.length) return
      for (const t of fresh) tabs.value.push(reactive(t))
      const active =
        fresh.find((t) => t.path === record.activeTabPath) ?? (last && fresh.includes(last) ? last : fresh[0])
      // A tab the user opened while the session was being read stays in front.
      if (activeTabId.value === activeBefore) await activateTab(active.id)
      for (const t of fresh) if (t.type === 'editor') afterEditorOpened(find(t.id))
    } catch (err) {
      console.error('Failed to restore tabs:', err)
    }
  }

  // ---- content changes ----------------------------------------------------

  // When the user last edited each tab whose editor has not reported its HTML
  // since: the autosave counts from the edit, not from the report.
  const editTimes = new Map()

  // Called at once for every edit the user makes in a tab's editor, before
  // the editor reports its HTML (which in a long document waits for a pause
  // in the typing): the tab turns dirty and permanent, and its autosave
  // timer starts again from this edit.
  function noteEdit(id) {
    const tab = find(id)
    if (!tab || tab.type !== 'editor') return
    editTimes.set(id, Date.now())
    tab.isDirty = true
    if (tab.isTemporary) tab.isTemporary = false
    if (activeTabId.value === id) hooks.onDirtyActive(tab, editTimes.get(id))
  }

  // Called with every HTML report of a tab's editor.
  function updateContent(id, html) {
    const tab = find(id)
    if (!tab || tab.type !== 'editor') return
    const editedAt = editTimes.get(id)
    editTimes.delete(id)
    tab.content = html
    if (baseline.tabId === id && baseline.pending) {
      // The first report after text was pushed from disk is the editor's own
      // serialisation of it, not an edit; it becomes the baseline even when it
      // happens to equal it, so that the next real edit is never absorbed.
      baseline.pending = false
      tab.originalContent = html
      tab.isDirty = false
      return
    }
    if (html === tab.originalContent) return
    tab.isDirty = true
    if (tab.isTemporary) tab.isTemporary = false
    if (activeTabId.value === id) hooks.onDirtyActive(tab, editedAt)
  }

  // ---- closing ------------------------------------------------------------

  // A closing tab's editor goes, and so does what the saver still holds for
  // it: a save waiting for its time, the notice of a save that failed.
  function releaseEditor(tab) {
    try {
      editorOf(tab)?.destroyEditor?.()
    } catch (err) {
      console.warn('Failed to destroy editor:', err)
    }
    editors.delete(tab.id)
    hooks.tabClosed(tab.id)
  }

  function noTabsLeft() {
    activeTabId.value = null
    selectedPath.value = ''
    saveSessionTabs()
  }

  function removeTab(tab) {
    const index = tabs.value.findIndex((t) => t.id === tab.id)
    if (index < 0) return
    releaseEditor(tab)
    if (baseline.tabId === tab.id) baseline.pending = false
    const wasActive = activeTabId.value === tab.id
    tabs.value.splice(index, 1)
    if (tab.type === 'search') deps.onSearchClosed?.()
    if (!wasActive) return
    if (!tabs.value.length) {
      noTabsLeft()
      return
    }
    const next = tabs.value[Math.min(index, tabs.value.length - 1)]
    activateTab(next.id)
  }

  async function closeTab(id) {
    const tab = find(id)
    if (!tab) return false
    if (tab.isDirty) {
      const answer = await deps.dialogs.show({
        title: 'Несохранённые изменения',
        text: 'Файл ' + tab.name + ' имеет несохранённые изменения. Вы уверены, что хотите закрыть его?',
        buttons: [
          { label: 'Отмена', value: 'cancel' },
          { label: 'Не сохранять', value: 'discard' },
          { label: 'Сохранить', value: 'save', primary: true },
        ],
        dismissValue: 'cancel',
      })
      if (answer === 'cancel' || !find(id)) return false
      if (answer === 'save') {
        if (tab.markdown && activeTabId.value === id) {
          const editor = editorOf(tab)
          if (editor?.exportMarkdown) tab.content = markdownToHtml(editor.exportMarkdown())
        }
        if (!(await hooks.saveTab(tab))) return false
      }
    }
    removeTab(tab)
    return true
  }

  function closeMany(keep) {
    const active = activeTab.value
    for (const tab of [...tabs.value]) {
      if (keep(tab)) continue
      releaseEditor(tab)
      if (tab.type === 'search') deps.onSearchClosed?.()
    }
    tabs.value = tabs.value.filter(keep)
    if (active && !tabs.value.includes(active)) {
      if (tabs.value.length) activateTab(tabs.value[0].id)
      else noTabsLeft()
    }
  }

  const closeOtherTabs = (id) => closeMany((t) => t.id === id || t.isPinned)
  const closeAllTabs = () => closeMany((t) => t.isPinned)
  function closeEveryTab() {
    closeMany(() => false)
    activeTabId.value = null
    selectedPath.value = ''
  }

  // ---- permanence, pinning, order -------------------------------------------

  function makePermanent(id) {
    const tab = find(id)
    if (tab) tab.isTemporary = false
  }

  function pinTab(id) {
    const tab = find(id)
    if (!tab || tab.isTemporary) return
    tab.isPinned = true
    saveSessionTabs()
  }

  function unpinTab(id) {
    const tab = find(id)
    if (!tab) return
    tab.isPinned = false
    saveSessionTabs()
  }

  function canDrop(dragId, targetId) {
    const drag = find(dragId)
    const target = find(targetId)
    if (!drag || !target || drag === target) return false
    if (drag.isTemporary || target.isTemporary) return false
    return !!drag.isPinned === !!target.isPinned
  }

  function moveTab(dragId, targetId, after) {
    if (!canDrop(dragId, targetId)) return
    const list = [...tabs.value]
    const from = list.findIndex((t) => t.id === dragId)
    const [moved] = list.splice(from, 1)
    const to = list.findIndex((t) => t.id === targetId)
    list.splice(after ? to + 1 : to, 0, moved)
    tabs.value = list
  }

  // ---- search tab ---------------------------------------------------------

  function openSearchTab() {
    let tab = tabs.value.find((t) => t.type === 'search')
    if (!tab) {
      tab = reactive({
        id: `search-${Date.now()}`,
        name: 'Поиск',
        path: '',
        type: 'search',
        markdown: false,
        content: '',
        originalContent: '',
        isDirty: false,
        isTemporary: false,
        isPinned: false,
      })
      tabs.value.push(tab)
    }
    return activateTab(tab.id)
  }

  // A file or folder was renamed or moved on disk: every tab of it, or of a
  // file inside it, takes the new path and name and keeps its text, its
  // unsaved edits and their autosave, which then write to the new place.
  // Gives the tabs that followed.
  function followMove(from, to) {
    const moved = []
    for (const tab of tabs.value) {
      if (tab.type === 'search') continue
      const path = movedPath(tab.path, from, to)
      if (path === null) continue
      tab.path = path
      tab.name = nameOf(path)
      moved.push(tab)
    }
    const selected = movedPath(selectedPath.value, from, to)
    if (selected !== null) selectedPath.value = selected
    if (moved.length) saveSessionTabs()
    return moved
  }

  // Text from disk replaces the content of every open tab under a path (after
  // an operation that changed the files behind the page's back).
  async function reloadTabsUnder(path) {
    const under = (p) => p === path || p.startsWith(path.endsWith('/') ? path : `${path}/`) || path === '.'
    for (const tab of tabs.value.filter((t) => t.type === 'editor' && under(t.path))) {
      const doc = await readDocument(tab.path, tab.markdown)
      if (!doc) continue
      Object.assign(tab, {
        content: doc.html,
        originalContent: doc.html,
        markdownFrame: doc.frame,
        isDirty: false,
        encoding: doc.encoding,
        encodingSource: doc.encodingSource,
        encodingMismatch: doc.encodingMismatch,
      })
      reloadEditor(tab)
    }
  }

  return {
    tabs,
    activeTabId,
    activeTab,
    selectedPath,
    displayTabs,
    hooks,
    find,
    findByPath,
    registerEditor,
    editorOf,
    setBaselineMarker,
    reloadEditor,
    redecode,
    storeEditorPosition,
    openFile,
    activateTab,
    restoreSession,
    updateContent,
    noteEdit,
    closeTab,
    closeOtherTabs,
    closeAllTabs,
    closeEveryTab,
    makePermanent,
    pinTab,
    unpinTab,
    canDrop,
    moveTab,
    openSearchTab,
    reloadTabsUnder,
    followMove,
    buildSessionRecord,
    saveSessionTabs,
    clearSessionTabs,
    askUnknownEncoding,
  }
}
