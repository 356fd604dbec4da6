import { afterEach, describe, expect, it, vi } from 'vitest'
import { setup } from '../test-support/shell.js'
import { AUTOSAVE_DELAY_MS, LABEL_LOST_NOTICE } from './useSaving.js'
import { hideToast, MAX_TOASTS, showToast, TOAST_LIFETIME_MS, useToastState } from './useToast.js'

function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

async function openDirty(ctx, path = 'a.html', html = '<p>edit</p>', doc = '<p>a</p>') {
  ctx.files.docs[path] = doc
  const tab = await ctx.store.openFile(path)
  ctx.store.updateContent(tab.id, html)
  return tab
}

describe('one save at a time per tab', () => {
  it('runs saves of a tab in call order and keeps edits made during a save', async () => {
    const ctx = setup()
    const tab = await openDirty(ctx, 'a.html', '<p>one</p>')
    const gate = deferred()
    const order = []
    ctx.files.writeFile.mockImplementation(async (path, content) => {
      order.push(`start ${content}`)
      if (content === '<p>one</p>') await gate.promise
      order.push(`end ${content}`)
      return { success: true }
    })
    const first = ctx.saver.saveTab(tab)
    await vi.waitFor(() => expect(order).toEqual(['start <p>one</p>']), { timeout: 20_000 })
    ctx.store.updateContent(tab.id, '<p>two</p>')
    const second = ctx.saver.saveTab(tab)
    await new Promise((r) => setTimeout(r, 10))
    expect(order).toEqual(['start <p>one</p>'])
    gate.resolve()
    expect(await first).toBe(true)
    expect(tab.isDirty).toBe(true) // edited while the first save ran
    expect(await second).toBe(true)
    expect(order).toEqual(['start <p>one</p>', 'end <p>one</p>', 'start <p>two</p>', 'end <p>two</p>'])
    expect(tab.isDirty).toBe(false)
  })

  it('lets a failed save leave the tab dirty and the next save run', async () => {
    const ctx = setup()
    const tab = await openDirty(ctx)
    ctx.files.writeFile.mockImplementationOnce(async () => {
      throw new Error('boom')
    })
    expect(await ctx.saver.saveTab(tab)).toBe(false)
    expect(tab.isDirty).toBe(true)
    expect(await ctx.saver.saveTab(tab)).toBe(true)
    expect(tab.isDirty).toBe(false)
  })
})

describe('encodings', () => {
  it.each([
    ['no label: no options', {}, undefined],
    ['utf-8 detected', { encoding: 'utf-8', encodingSource: 'auto' }, { encoding: 'utf-8', source: 'auto' }],
    ['chosen legacy label', { encoding: 'koi8-r', encodingSource: 'user' }, { encoding: 'koi8-r', source: 'user' }],
  ])('%s', async (_, fields, options) => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', ...fields }
    const tab = await ctx.store.openFile('a.txt')
    expect(await ctx.saver.saveTab(tab)).toBe(true)
    expect(ctx.files.writes[0].options).toEqual(options)
  })

  it.each([
    ['detected, not confirmed', { encoding: 'windows-1251', encodingSource: 'auto' }],
    ['unknown', { encoding: 'unknown' }],
  ])('asks before writing a tab whose encoding is %s; no answer writes nothing', async (_, fields) => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', ...fields }
    const tab = await ctx.store.openFile('a.txt')
    expect(await ctx.saver.saveTab(tab)).toBe(false)
    expect(ctx.files.writes).toEqual([])
  })

  it.each([
    ['force', { encoding: 'koi8-r', source: 'user', lossyReplace: true }, 'koi8-r'],
    ['to-utf8', { encoding: 'utf-8', source: 'user' }, 'utf-8'],
  ])('a lossy refusal answered %s writes again', async (answer, retry, label) => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'koi8-r', encodingSource: 'user' }
    const tab = await ctx.store.openFile('a.txt')
    ctx.store.updateContent(tab.id, '<p>€</p>')
    ctx.files.writeFile.mockResolvedValueOnce({ success: false, code: 'encoding_lossy', loss: { total: 1, runes: [{ rune: '€', count: 1 }] } })
    const askLoss = vi.fn(async () => answer)
    const { createSaver } = await import('./useSaving.js')
    const saver = createSaver({ store: ctx.store, files: ctx.files, askEncoding: async () => null, askLoss, encodingName: (l) => l, toast: () => {}, config: () => ({}), refreshVersions: () => {} })
    expect(await saver.saveTab(tab)).toBe(true)
    expect(ctx.files.writeFile.mock.calls[1][2]).toEqual(retry)
    expect(tab.encoding).toBe(label)
    expect(tab.isDirty).toBe(false)
  })

  // Such a save writes the stored bytes read in the chosen encoding, not what
  // the tab shows; edits made in the tab would be gone without a word.
  it.each([
    ['declined: nothing written, edits and encoding kept', false],
    ['accepted: the bytes on disk are written in the chosen encoding', true],
  ])('a save that reads the bytes again asks before dropping edits; %s', async (_, accept) => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'windows-1251', encodingSource: 'auto', mismatch: true }
    ctx.files.readFileRaw = async () => ({ success: true, buffer: new TextEncoder().encode('disk').buffer })
    const tab = await ctx.store.openFile('a.txt')
    ctx.store.updateContent(tab.id, '<p>typed</p>')
    ctx.dialogs.show.mockResolvedValueOnce(accept)
    expect(await ctx.saver.saveTab(tab, 'utf-8')).toBe(accept)
    expect(ctx.dialogs.show.mock.calls[0][0].text).toBe('Несохранённые правки будут заменены содержимым диска. Продолжить?')
    if (accept) {
      expect(ctx.files.writes).toEqual([{ path: 'a.txt', content: 'disk', options: { encoding: 'utf-8', source: 'user' } }])
      expect(tab).toMatchObject({ content: 'disk', isDirty: false, encoding: 'utf-8' })
    } else {
      expect(ctx.files.writes).toEqual([])
      expect(tab).toMatchObject({ content: '<p>typed</p>', isDirty: true, encoding: 'windows-1251', encodingMismatch: true })
    }
  })

  // The question names the encoding the bytes are about to be read in, also
  // when the first question about the encoding was dismissed.
  it('asks about dropping edits under the name of the encoding chosen', async () => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'unknown' }
    ctx.files.readFileRaw = async () => ({ success: true, buffer: new TextEncoder().encode('disk').buffer })
    const tab = await ctx.store.openFile('a.txt')
    ctx.store.updateContent(tab.id, '<p>typed</p>')
    const askEncoding = vi.fn().mockResolvedValueOnce(null).mockResolvedValueOnce('windows-1251')
    const { createSaver } = await import('./useSaving.js')
    const saver = createSaver({ store: ctx.store, files: ctx.files, askEncoding, askLoss: async () => 'cancel', showDialog: ctx.dialogs.show, encodingName: (l) => ({ 'windows-1251': 'Windows-1251' })[l] ?? l, toast: () => {}, config: () => ({}), refreshVersions: () => {} })
    expect(await saver.saveTab(tab)).toBe(false)
    expect(ctx.dialogs.show).not.toHaveBeenCalled()
    ctx.dialogs.show.mockResolvedValueOnce(true)
    expect(await saver.saveTab(tab)).toBe(true)
    expect(ctx.dialogs.show.mock.calls.map(([d]) => d.title)).toEqual(['Открыть как Windows-1251'])
    expect(ctx.files.writes.at(-1).options).toEqual({ encoding: 'windows-1251', source: 'user' })
  })

  it('counts a save whose sidecar was lost as written, and says so', async () => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'koi8-r', encodingSource: 'user' }
    const tab = await ctx.store.openFile('a.txt')
    ctx.store.updateContent(tab.id, '<p>y</p>')
    ctx.files.writeFile.mockResolvedValueOnce({ success: false, code: 'encoding_label_lost', error: 'x' })
    expect(await ctx.saver.saveTab(tab)).toBe(true)
    expect(tab.isDirty).toBe(false)
    expect(ctx.toast).toHaveBeenCalledWith(LABEL_LOST_NOTICE, 'info')
  })
})

describe('autosave', () => {
  // Opening waits on real timers (the tree is expanded after a pause), so the
  // clock is faked only once the tab is there.
  afterEach(() => vi.useRealTimers())

  it('saves 10 s after the last change, never while typing goes on', async () => {
    const ctx = setup({ autoSave: true })
    ctx.files.docs['a.html'] = '<p>a</p>'
    const tab = await ctx.store.openFile('a.html')
    vi.useFakeTimers()
    for (let i = 0; i < 5; i++) {
      ctx.store.updateContent(tab.id, `<p>a${i}</p>`)
      await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1000)
    }
    expect(ctx.files.writes).toEqual([])
    await vi.advanceTimersByTimeAsync(1000)
    expect(ctx.files.writes.map((w) => w.content)).toEqual(['<p>a4</p>'])
  })

  it('still autosaves what was typed while an autosave was being written', async () => {
    const ctx = setup({ autoSave: true })
    ctx.files.docs['a.html'] = '<p>a</p>'
    const tab = await ctx.store.openFile('a.html')
    const gate = deferred()
    ctx.files.writeFile.mockImplementationOnce(async function (path, content) {
      this.writes.push({ path, content })
      await gate.promise
      return { success: true }
    })
    vi.useFakeTimers()
    ctx.store.updateContent(tab.id, '<p>one</p>')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    expect(ctx.files.writes.map((w) => w.content)).toEqual(['<p>one</p>'])
    ctx.store.updateContent(tab.id, '<p>two</p>')
    gate.resolve()
    await vi.advanceTimersByTimeAsync(0)
    expect(tab.isDirty).toBe(true)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS)
    expect(ctx.files.writes.map((w) => w.content)).toEqual(['<p>one</p>', '<p>two</p>'])
    expect(tab.isDirty).toBe(false)
  })

  // In a long document the editor tells of each edit at once and reports
  // its HTML only after a pause in the typing.
  it('turns the tab dirty at the edit and saves 10 s after it, not after the late report', async () => {
    const ctx = setup({ autoSave: true })
    ctx.files.docs['a.html'] = '<p>a</p>'
    const tab = await ctx.store.openFile('a.html')
    vi.useFakeTimers()
    ctx.store.noteEdit(tab.id)
    expect(tab.isDirty).toBe(true)
    await vi.advanceTimersByTimeAsync(400)
    ctx.store.updateContent(tab.id, '<p>ab</p>')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 400 - 1)
    expect(ctx.files.writes).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(ctx.files.writes.map((w) => w.content)).toEqual(['<p>ab</p>'])
    expect(tab.isDirty).toBe(false)
  })

  it('does not autosave an unconfirmed detected encoding', async () => {
    const ctx = setup({ autoSave: true })
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'windows-1251', encodingSource: 'auto' }
    const tab = await ctx.store.openFile('a.txt')
    vi.useFakeTimers()
    ctx.store.updateContent(tab.id, '<p>y</p>')
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS + 100)
    expect(ctx.files.writes).toEqual([])
  })
})

describe('a failed save is told', () => {
  afterEach(() => {
    vi.useRealTimers()
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  // The shell's own notices, so that what stays and what goes is real.
  async function withToasts(ctx) {
    const { createSaver } = await import('./useSaving.js')
    return createSaver({
      store: ctx.store,
      files: ctx.files,
      askEncoding: async () => null,
      askLoss: async () => 'cancel',
      encodingName: (l) => l,
      toast: showToast,
      hideToast,
      config: () => ({ autoSave: true }),
      refreshVersions: () => {},
    })
  }
  const shown = () => useToastState().items.map((t) => [t.message, t.kind])

  it('keeps a notice with the reason until a save of that tab succeeds, the text kept, autosave trying again', async () => {
    const ctx = setup()
    const tab = await openDirty(ctx, 'Книга/Глава.html', '<p>новый текст</p>')
    const other = await openDirty(ctx, 'Книга/Другая.html', '<p>другое</p>')
    const saver = await withToasts(ctx)
    ctx.files.writeFile.mockResolvedValue({ success: false, error: 'Failed to save file: Internal Server Error', reason: 'нет места на диске' })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.useFakeTimers()
    expect(await saver.saveTab(tab)).toBe(false)
    const notice = 'Не удалось сохранить «Глава.html»: нет места на диске'
    expect(shown()).toEqual([[notice, 'error']])
    expect(tab).toMatchObject({ isDirty: true, content: '<p>новый текст</p>' })

    // Autosave tries again and fails again: still one notice, long after a
    // short notice would have gone.
    ctx.store.updateContent(tab.id, '<p>новый текст!</p>')
    saver.scheduleAutosave(tab)
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 6)
    expect(ctx.files.writeFile).toHaveBeenCalledTimes(2)
    expect(shown()).toEqual([[notice, 'error']])

    // Another reason replaces the notice; another tab has its own.
    ctx.files.writeFile.mockResolvedValueOnce({ success: false, reason: 'папка только для чтения' })
    await saver.saveTab(tab)
    ctx.files.writeFile.mockResolvedValueOnce({ success: false, reason: 'нет места на диске' })
    await saver.saveTab(other)
    expect(shown()).toEqual([
      ['Не удалось сохранить «Глава.html»: папка только для чтения', 'error'],
      ['Не удалось сохранить «Другая.html»: нет места на диске', 'error'],
    ])

    ctx.files.writeFile.mockResolvedValue({ success: true })
    expect(await saver.saveTab(tab)).toBe(true)
    expect(tab.isDirty).toBe(false)
    expect(shown()).toEqual([['Не удалось сохранить «Другая.html»: нет места на диске', 'error']])
  })

  it.each([
    ['closed with «Не сохранять»', async (ctx, tab) => ctx.store.closeTab(tab.id)],
    ['closed with the others', async (ctx, tab) => ctx.store.closeOtherTabs(ctx.store.findByPath('Книга/Другая.html').id)],
    ['closed while its save was still running', async (ctx, tab) => {
      let answer
      ctx.files.writeFile.mockImplementationOnce(() => new Promise((r) => (answer = r)))
      const saving = ctx.saver.saveTab(tab)
      await vi.waitFor(() => expect(answer).toBeTypeOf('function'), { timeout: 20_000 })
      await ctx.store.closeTab(tab.id)
      answer({ success: false, reason: 'нет места на диске' })
      await saving
    }],
  ])('the notice goes with its tab, %s', async (_, close) => {
    const ctx = setup({ notices: { toast: showToast, hideToast }, dialogAnswer: 'discard' })
    const tab = await openDirty(ctx, 'Книга/Глава.html', '<p>новый текст</p>')
    await openDirty(ctx, 'Книга/Другая.html', '<p>другое</p>')
    ctx.files.writeFile.mockResolvedValue({ success: false, reason: 'папка только для чтения' })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await ctx.saver.saveTab(tab)).toBe(false)
    expect(await ctx.saver.saveTab(ctx.store.findByPath('Книга/Другая.html'))).toBe(false)
    await close(ctx, tab)
    expect(ctx.store.findByPath('Книга/Глава.html')).toBe(null)
    expect(shown()).toEqual([['Не удалось сохранить «Другая.html»: папка только для чтения', 'error']])
  })

  it('says nothing when the writer cancels the lost-characters question', async () => {
    const ctx = setup()
    ctx.files.docs['a.txt'] = { content: 'x', encoding: 'koi8-r', encodingSource: 'user' }
    const tab = await ctx.store.openFile('a.txt')
    ctx.store.updateContent(tab.id, '<p>€</p>')
    ctx.files.writeFile.mockResolvedValueOnce({ success: false, code: 'encoding_lossy', loss: { total: 1, runes: [] } })
    const saver = await withToasts(ctx)
    expect(await saver.saveTab(tab)).toBe(false)
    expect(shown()).toEqual([])
  })
})

describe('notices that stay', () => {
  afterEach(() => {
    vi.useRealTimers()
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('outlive short ones and are the last dropped when too many are shown', async () => {
    vi.useFakeTimers()
    const kept = showToast('не сохранено', 'error', 0)
    for (let i = 0; i < MAX_TOASTS; i++) showToast(`заметка ${i}`)
    expect(useToastState().items.map((t) => t.message)).toEqual(['не сохранено', 'заметка 1', 'заметка 2', 'заметка 3', 'заметка 4'])
    await vi.advanceTimersByTimeAsync(TOAST_LIFETIME_MS * 10)
    expect(useToastState().items.map((t) => t.id)).toEqual([kept])
    hideToast(kept)
    expect(useToastState().items).toEqual([])
  })
})

describe('markdown tabs', () => {
  // The file as stored, the text typed over its body, and the file a save
  // writes: the front matter the editor never showed and the line ends stay.
  it.each([
    ['front matter', '---\ntitle: Тест\n---\nТекст.\n', '---\ntitle: Тест\n---\nНовый текст.\n'],
    ['no front matter', 'Текст.\n', 'Новый текст.\n'],
    ['CRLF', '---\r\ntitle: Тест\r\n---\r\nТекст.\r\n\r\nЕщё.\r\n', '---\r\ntitle: Тест\r\n---\r\nНовый текст.\r\n'],
    ['no final newline', '---\ntitle: Тест\n---\nТекст.', '---\ntitle: Тест\n---\nНовый текст.'],
  ])('%s: a save after an edit keeps what the editor did not show', async (_, file, written) => {
    const ctx = setup({ docs: { 'book/a.md': file } })
    const tab = await ctx.store.openFile('book/a.md')
    expect(tab.content).not.toContain('title')
    ctx.store.updateContent(tab.id, '<p>Новый текст.</p>')
    expect(await ctx.saver.saveTab(tab)).toBe(true)
    expect(ctx.files.writes.map((w) => w.content)).toEqual([written])
  })

  it('the tab on screen writes through its editor with the same frame', async () => {
    const ctx = setup({ docs: { 'a.md': '---\ntitle: Тест\n---\nТекст.\n' } })
    const tab = await ctx.store.openFile('a.md')
    ctx.store.registerEditor(tab.id, { exportMarkdown: () => '# Глава\n\nТекст.', getCursorPosition: () => 0, getScrollPosition: () => 0, getScaleFactor: () => 1 })
    ctx.store.updateContent(tab.id, '<h1>Глава</h1><p>Текст.</p>')
    expect(await ctx.saver.saveTab(tab)).toBe(true)
    expect(ctx.files.writes[0].content).toBe('---\ntitle: Тест\n---\n# Глава\n\nТекст.\n')
  })
})
