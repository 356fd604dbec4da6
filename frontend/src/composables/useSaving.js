// Saving documents. Every save of the page goes through saveTab: one save at
// a time per tab, in call order; the encoding to write in is settled first
// (asking the user when it is not), markdown tabs are written as markdown, and
// characters the encoding cannot hold are put to the user before anything is
// lost.
import { htmlToMarkdown } from '../editor/markdown.js'
import { withMarkdownFrame } from '../editor/markdown/frame.js'
import { encodingState } from '../utils/encoding.js'

export const AUTOSAVE_DELAY_MS = 10_000

export const LABEL_LOST_NOTICE =
  'Файл сохранён, но кодировка не запомнилась: при следующем открытии она будет определена заново.'

const HTML_START = /^<(p|div|h[1-6]|ul|ol|li|blockquote|pre|table|hr|figure|section|article)[\s>]/

export function looksLikeEditorHtml(content) {
  return HTML_START.test(String(content ?? '').trimStart().toLowerCase().slice(0, 200))
}

// The notice of a save the server refused or that got no answer.
export function saveFailedNotice(name, reason) {
  return `Не удалось сохранить «${name}»: ${reason || 'неизвестная ошибка'}`
}

export function saveAllFailureMessage(paths) {
  return 'Не удалось сохранить открытые файлы: ' + paths.join(', ') + '. Действие отменено, изменения не потеряны.'
}

// deps: store (tabs store), files (files API client), askEncoding, askLoss,
// encodingName(label), toast(message, kind, ms) -> id, hideToast(id),
// config() -> { autoSave }, refreshVersions().
export function createSaver(deps) {
  const { store, files } = deps
  const running = new Map() // tab id -> promise of the last save queued
  const timers = new Map() // tab id -> autosave timer
  const failures = new Map() // tab id -> the toast that tells its save failed

  // A failed write is told in a notice that stays until it is closed or a
  // save of the same tab succeeds: the tab keeps its text and its dot, and
  // autosave trying again must not leave the writer believing it is saved.
  function tellFailure(tab, result) {
    // A save still running when its tab was closed has no one to tell.
    if (!store.find(tab.id)) return
    const id = deps.toast(saveFailedNotice(tab.name, result?.reason), 'error', 0)
    const old = failures.get(tab.id)
    if (old !== undefined && old !== id) deps.hideToast?.(old)
    failures.set(tab.id, id)
  }

  function clearFailure(tab) {
    const old = failures.get(tab.id)
    if (old === undefined) return
    failures.delete(tab.id)
    deps.hideToast?.(old)
  }

  // ---- encoding options -------------------------------------------------

  // Re-reading the stored bytes replaces what the tab shows, unsaved edits
  // included, so the user says so first. A save that already knows the
  // encoding it reads them in names that one; "Открыть как…" asks before
  // the encoding is chosen.
  function confirmDroppingEdits(label) {
    return deps.showDialog({
      title: `Открыть как ${label ? deps.encodingName(label) : 'UTF-8'}`,
      text: 'Несохранённые правки будут заменены содержимым диска. Продолжить?',
      buttons: [
        { label: 'Отмена', value: false },
        { label: 'Продолжить', value: true, primary: true },
      ],
      dismissValue: false,
    })
  }

  // reinterpret: the caller asked to read the bytes again and has already
  // asked about unsaved edits. A save that has to read them again (unknown
  // or doubtful encoding) asks here, and a "no" cancels it with the edits
  // kept.
  async function applyLabel(tab, label, reinterpret) {
    if (!label) {
      tab.encoding = 'unknown'
      tab.encodingSource = undefined
      tab.encodingConfirmed = undefined
      tab.encodingMismatch = undefined
      return null
    }
    let redecoded = null
    if (tab.encoding === 'unknown' || tab.encodingMismatch || reinterpret) {
      if (!reinterpret && tab.isDirty && (await confirmDroppingEdits(label)) !== true) return null
      redecoded = await store.redecode(tab, label)
      if (!redecoded) return null
    }
    tab.encoding = label
    tab.encodingSource = 'user'
    tab.encodingConfirmed = true
    return { options: { encoding: label, source: 'user' }, redecoded }
  }

  async function decideOptions(tab) {
    const state = encodingState(tab)
    if (state === 'blocked-unknown') {
      const label = await deps.askEncoding('open-as', tab.encoding || 'unknown', tab.path)
      return label ? applyLabel(tab, label, false) : null
    }
    if (state === 'first-save' || (tab.encoding && tab.encoding !== 'utf-8' && !tab.encodingSource)) {
      const label = await deps.askEncoding('first-save', tab.encoding || 'utf-8', tab.path)
      return label ? applyLabel(tab, label, false) : null
    }
    if (tab.encoding === 'utf-8') {
      return { options: { encoding: 'utf-8', source: tab.encodingSource || 'user' }, redecoded: null }
    }
    if (tab.encoding) {
      return { options: { encoding: tab.encoding, source: tab.encodingSource }, redecoded: null }
    }
    return { options: null, redecoded: null }
  }

  // ---- writing ----------------------------------------------------------

  // The timer goes with the changes it was started for. Changes typed while
  // the save ran started a timer of their own, which stays: they are not on
  // disk yet.
  function settleWritten(tab, contentSaved) {
    // Edits the editor has not reported yet count as changes too.
    store.editorOf(tab)?.flushChanges?.()
    if (tab.content !== contentSaved) return
    cancelAutosave(tab.id)
    tab.isDirty = false
    tab.originalContent = tab.content
  }

  function takeEncoding(tab, options, source) {
    if (!options?.encoding) return
    tab.encoding = options.encoding
    tab.encodingSource = source || 'user'
    tab.encodingConfirmed = true
    tab.encodingMismatch = false
  }

  async function writeWithLossQuestion(tab, text, options, contentSaved) {
    let used = options
    let result = await files.writeFile(tab.path, text, used ?? undefined)
    if (!result.success && result.code === 'encoding_lossy' && result.loss && used?.encoding) {
      const answer = await deps.askLoss(result.loss, deps.encodingName(used.encoding || tab.encoding), tab.name)
      if (answer === 'cancel') return false
      used =
        answer === 'force'
          ? { encoding: used.encoding, source: 'user', lossyReplace: true }
          : { encoding: 'utf-8', source: 'user' }
      result = await files.writeFile(tab.path, text, used)
    }
    if (result.success) {
      clearFailure(tab)
      takeEncoding(tab, used, used?.source)
      return true
    }
    if (result.code === 'encoding_label_lost') {
      clearFailure(tab)
      settleWritten(tab, contentSaved)
      takeEncoding(tab, used, 'user')
      store.saveSessionTabs()
      deps.refreshVersions()
      deps.toast(LABEL_LOST_NOTICE, 'info')
      return true
    }
    console.error('Failed to save file:', result.error)
    tellFailure(tab, result)
    return false
  }

  async function runSave(tab, forcedLabel, noted) {
    if (tab.type !== 'editor') return false
    let contentSaved = noted
    const decided = forcedLabel ? await applyLabel(tab, forcedLabel, false) : await decideOptions(tab)
    if (!decided) return false
    const { options, redecoded } = decided
    let text
    if (redecoded) {
      // The stored bytes read in the chosen encoding replace what the tab
      // showed; that decoded text is what gets written.
      tab.content = redecoded.html
      tab.originalContent = redecoded.html
      tab.markdownFrame = redecoded.frame
      tab.isDirty = false
      store.reloadEditor(tab)
      text = redecoded.text
      contentSaved = redecoded.html
    }
    if (options?.source === 'user') tab.encodingConfirmed = true
    if (!redecoded) {
      if (tab.markdown) {
        const editor = store.editorOf(tab)
        let made = true
        if (store.activeTabId.value === tab.id && editor?.exportMarkdown) text = editor.exportMarkdown()
        else if (looksLikeEditorHtml(tab.content)) text = htmlToMarkdown(tab.content)
        else {
          text = tab.content
          made = false
        }
        if (!text) {
          console.error('Refusing to save: the editor produced no content')
          return false
        }
        // The front matter and the line ends the editor never saw go back
        // around what the writers made.
        if (made) text = withMarkdownFrame(tab.markdownFrame, text)
      } else {
        text = tab.content
      }
    }
    const writtenAt = tab.path
    if (!(await writeWithLossQuestion(tab, text, options, contentSaved))) return false
    // The file was renamed or moved while it was written: the text may have
    // gone to the old place after the move, so it is written at the new one
    // too before the tab counts as saved.
    if (tab.path !== writtenAt) return runSave(tab, forcedLabel, noted)
    settleWritten(tab, contentSaved)
    store.storeEditorPosition(tab)
    store.saveSessionTabs()
    deps.refreshVersions()
    return true
  }

  // Saves of one tab run strictly one after another in call order; the
  // content is noted when the save is asked for, so an edit made while an
  // earlier save runs keeps the tab dirty.
  function saveTab(tab, forcedLabel) {
    store.editorOf(tab)?.flushChanges?.()
    const noted = tab.content
    const before = running.get(tab.id) ?? Promise.resolve()
    const run = before
      .catch(() => {})
      .then(() => runSave(tab, forcedLabel, noted))
      .catch((err) => {
        console.error('Failed to save file:', err)
        return false
      })
    running.set(tab.id, run)
    run.finally(() => {
      if (running.get(tab.id) === run) running.delete(tab.id)
    })
    return run
  }

  // ---- autosave ---------------------------------------------------------

  function cancelAutosave(id) {
    const timer = timers.get(id)
    if (timer) clearTimeout(timer)
    timers.delete(id)
  }

  // `changedAt`, when given, is when the change was made (its report may
  // come later): the save is due 10 seconds after that.
  function scheduleAutosave(tab, changedAt) {
    if (!deps.config().autoSave || tab.type !== 'editor') return
    cancelAutosave(tab.id)
    const id = tab.id
    const delay = changedAt ? Math.max(0, AUTOSAVE_DELAY_MS - (Date.now() - changedAt)) : AUTOSAVE_DELAY_MS
    timers.set(
      id,
      setTimeout(() => {
        timers.delete(id)
        const current = store.find(id)
        if (current && current.isDirty && encodingState(current) === 'plain') saveTab(current)
      }, delay),
    )
  }

  // A tab that closed: its waiting save goes, and so does the notice of its
  // failed save, which no longer belongs to anything on screen.
  function forgetTab(id) {
    cancelAutosave(id)
    clearFailure({ id })
  }

  function cancelAllAutosaves() {
    for (const id of [...timers.keys()]) cancelAutosave(id)
  }

  function rescheduleAutosaves() {
    for (const tab of store.tabs.value) if (tab.isDirty) scheduleAutosave(tab)
  }

  // Saves every dirty tab one after another before an action that needs the
  // files on disk; gives the tabs that could not be saved.
  async function saveAllTabs() {
    const dirty = store.tabs.value.filter((t) => t.isDirty)
    for (const tab of dirty) cancelAutosave(tab.id)
    const failed = []
    for (const tab of dirty) {
      let ok = false
      try {
        ok = await saveTab(tab)
      } catch {
        ok = false
      }
      if (!ok) failed.push(tab)
    }
    return { ok: failed.length === 0, failed }
  }

  // Re-reads a tab's stored bytes in an encoding the user picks, dropping
  // unsaved edits after asking. Nothing is written.
  async function openInAnotherEncoding(tab) {
    if (tab.type !== 'editor') return false
    if (tab.isDirty && !(await confirmDroppingEdits())) return false
    const label = await deps.askEncoding('open-as', tab.encoding && tab.encoding !== 'unknown' ? tab.encoding : 'utf-8', tab.path)
    if (!label) return false
    const applied = await applyLabel(tab, label, true)
    if (!applied?.redecoded) return false
    cancelAutosave(tab.id)
    tab.content = applied.redecoded.html
    tab.originalContent = applied.redecoded.html
    tab.encodingMismatch = false
    tab.isDirty = false
    store.reloadEditor(tab)
    return true
  }

  // "Сохранить в кодировке…": the user picks the label, which is then forced.
  async function saveInChosenEncoding(tab) {
    if (tab?.type !== 'editor') return false
    const label = await deps.askEncoding('choose', tab.encoding || 'utf-8', tab.path)
    if (!label) return false
    return saveTab(tab, label)
  }

  const saveAsUtf8 = (tab) => (tab?.type === 'editor' ? saveTab(tab, 'utf-8') : Promise.resolve(false))

  return {
    saveTab,
    saveInChosenEncoding,
    saveAsUtf8,
    openInAnotherEncoding,
    scheduleAutosave,
    cancelAutosave,
    forgetTab,
    cancelAllAutosaves,
    rescheduleAutosaves,
    saveAllTabs,
    applyLabel,
    hasPendingAutosave: (id) => timers.has(id),
  }
}
