import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'

vi.mock('../../api/versions.js', async (importOriginal) => {
  const real = await importOriginal()
  const fns = [
    'apiRemotes', 'apiWatched', 'apiRemoteIndex', 'apiFetch', 'apiPush', 'apiDivergencePreview',
    'apiResolveDivergence', 'apiMaterialise', 'apiOpenRemotePreview', 'apiCloseRemotePreview', 'apiTakePreview',
  ]
  return { ...real, ...Object.fromEntries(fns.map((f) => [f, vi.fn()])) }
})

import * as api from '../../api/versions.js'
import { VersionError } from '../../api/versions.js'
import {
  afterTransfer,
  broughtText,
  KEPT_BOTH_TOAST,
  conflictChoices,
  MIRROR_STALE_TOAST,
  nextStep,
  olderFirst,
  previewHint,
  receivedNotice,
  resolvedPath,
  stateOn,
  transferRows,
} from './syncSteps.js'
import VersionRemoteHistoryDialog from './VersionRemoteHistoryDialog.vue'
import { createSyncHost } from '../../composables/useSyncHost.js'
import { hideToast, useToastState } from '../../composables/useToast.js'
import VersionConflictDialog from './VersionConflictDialog.vue'
import VersionFetchDialog from './VersionFetchDialog.vue'
import VersionReceiveDialog from './VersionReceiveDialog.vue'

afterEach(() => vi.resetAllMocks())

const deferred = () => {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

describe('the step after a transfer', () => {
  it.each([
    [['a', 'b'], { a: 'up_to_date', b: 'diverged' }, { kind: 'divergence', path: 'b' }],
    [['a', 'b'], { a: 'remote_only', b: 'diverged' }, { kind: 'bring', path: 'a' }],
    [['a'], { a: 'unrelated' }, { kind: 'divergence', path: 'a' }],
    [['a'], { a: 'rewritten_same_content' }, { kind: 'divergence', path: 'a' }],
    [['a', 'b'], { a: 'ahead', b: 'behind' }, { kind: 'receive', path: 'b' }],
    [['a', 'b'], { a: 'local_only', b: 'up_to_date' }, null],
    [[], {}, null],
  ])('paths %j with states %j', (paths, states, want) => expect(nextStep(paths, (p) => states[p])).toEqual(want))

  it('prefers the record of the server just used', () => {
    const records = [
      { path: 'a', remote: 'x', state: 'diverged' },
      { path: 'a', remote: 'y', state: 'up_to_date' },
    ]
    expect(stateOn(records, () => records[0], 'y', 'a')).toBe('up_to_date')
    expect(stateOn(records, () => records[0], 'z', 'a')).toBe('diverged')
  })

  it.each([
    [{ remote: 'r', mode: 'fetch', paths: [] }, { done: '', toast: '', wipe: null, closeDialog: false, offer: [] }],
    [{ remote: 'r', mode: 'fetch', paths: ['a'] }, { done: '', toast: '', wipe: null, closeDialog: true, offer: ['a'] }],
    [
      { remote: 'r', mode: 'push', paths: ['a', 'b'], mirrorStale: true, wipeAsk: { pending: true, paths: ['a'] } },
      {
        done: 'Отправлено на сервер «r»: a, b.',
        toast: MIRROR_STALE_TOAST,
        wipe: { remote: 'r', paths: ['a'] },
        closeDialog: true,
        offer: [],
      },
    ],
    [{ remote: 'r', mode: 'push', paths: [] }, { done: '', toast: '', wipe: null, closeDialog: false, offer: [] }],
  ])('after %j', (summary, want) => expect(afterTransfer(summary)).toEqual(want))

  it.each([
    ['Сад', 'Сад', 'Книга «Сад» получена с сервера «nas».'],
    ['Сад', undefined, 'Книга «Сад» получена с сервера «nas».'],
    [
      'Сад',
      'Сад (с сервера nas)',
      'Книга «Сад» получена с сервера «nas». Папка с таким именем уже была, поэтому файлы записаны рядом: «Сад (с сервера nas)».',
    ],
  ])('bringing %s in, written to %s, says so', (asked, written, text) => expect(broughtText('nas', asked, written)).toBe(text))

  it.each([
    [{}, ['keep-both', 'take-server', 'keep-mine'], 'keep-both'],
    [{ pendingMirror: true }, ['take-server', 'keep-mine'], 'take-server'],
    [{ rewrittenSameContent: true }, ['take-server', 'keep-mine'], 'take-server'],
  ])('choices of %j', (d, choices, preselected) => expect(conflictChoices(d)).toEqual({ choices, preselected }))

  it.each([
    [{ sibling: 's', pushed: ['p'] }, 's'],
    [{ pushed: ['p'] }, 'p'],
    [{}, 'book'],
  ])('reloads under %j', (result, want) => expect(resolvedPath(result, { path: 'book' })).toBe(want))

  it('groups rows by book in Russian order and marks paths missing here', () => {
    const groups = transferRows(
      'fetch',
      { paths: [{ path: 'Яблоко/а', kind: 'file', versions: [1, 2], truncated: true }, { path: 'Бук', kind: 'dir', versions: [1] }] },
      [{ path: 'Бук' }],
    )
    expect(groups.map((g) => [g.book, g.rows.map((r) => [r.path, r.versions, r.truncated, r.local])])).toEqual([
      ['Бук', [['Бук', 1, false, true]]],
      ['Яблоко', [['Яблоко/а', 2, true, false]]],
    ])
  })
})

describe('VersionConflictDialog', () => {
  const d = { remote: 'nas', path: 'Книга', token: 't', siblingName: 'Книга (с сервера 1)' }

  it('offers no keep-both for a rewritten divergence and wants the box for keep-mine', async () => {
    const w = mount(VersionConflictDialog, { props: { visible: true, divergence: { ...d, pendingMirror: true } } })
    expect(w.find('[data-test="conflict-keep-both"]').exists()).toBe(false)
    expect(w.find('[data-test="conflict-take-server"]').element.checked).toBe(true)
    await w.find('[data-test="conflict-keep-mine"]').setValue()
    expect(w.find('[data-test="conflict-go"]').attributes('disabled')).toBeDefined()
    await w.find('[data-test="conflict-confirm"]').setValue(true)
    expect(w.find('[data-test="conflict-go"]').attributes('disabled')).toBeUndefined()
  })

  it('resolves nothing while an open document cannot be saved, and keeps both with the sibling', async () => {
    const beforeRewrite = vi.fn().mockResolvedValueOnce('Не удалось сохранить открытые файлы: x.').mockResolvedValue('')
    api.apiResolveDivergence.mockResolvedValue({ sibling: 'Книга (с сервера 1)', pushed: ['Книга (с сервера 1)'] })
    const w = mount(VersionConflictDialog, { props: { visible: true, divergence: d, beforeRewrite } })
    await w.find('[data-test="conflict-go"]').trigger('click')
    await flushPromises()
    expect(api.apiResolveDivergence).not.toHaveBeenCalled()
    expect(w.find('[data-test="conflict-alert"]').text()).toContain('x.')
    await w.find('[data-test="conflict-go"]').trigger('click')
    await flushPromises()
    expect(api.apiResolveDivergence).toHaveBeenCalledWith('nas', 'Книга', 'keep-both', 't', 'Книга (с сервера 1)')
    expect(w.emitted('resolved')[0]).toEqual([
      ['Книга (с сервера 1)'],
      'keep-both',
      { sibling: 'Книга (с сервера 1)', pushed: ['Книга (с сервера 1)'] },
    ])
  })
})

describe('VersionFetchDialog', () => {
  it('with no server reads no catalogue and cannot transfer', async () => {
    api.apiRemotes.mockResolvedValue([])
    api.apiWatched.mockResolvedValue([])
    const w = mount(VersionFetchDialog, { props: { visible: true, mode: 'fetch' } })
    await flushPromises()
    expect(api.apiRemoteIndex).not.toHaveBeenCalled()
    expect(w.findAll('option').map((o) => o.text())).toEqual(['выберите'])
    expect(w.find('[data-test="transfer-go"]').attributes('disabled')).toBeDefined()
  })

  it('a server chosen while the dialog is still opening stays chosen', async () => {
    const watchedLater = deferred()
    api.apiRemotes.mockResolvedValue([{ name: 'a' }, { name: 'b' }])
    api.apiWatched.mockReturnValue(watchedLater.promise)
    api.apiRemoteIndex.mockResolvedValue({ paths: [] })
    const w = mount(VersionFetchDialog, { props: { visible: true, mode: 'fetch' } })
    await flushPromises()
    await w.find('[data-test="transfer-server"]').setValue('b')
    watchedLater.resolve([])
    await flushPromises()
    expect(w.find('[data-test="transfer-server"]').element.value).toBe('b')
    expect(api.apiRemoteIndex.mock.calls).toEqual([['b']])
  })

  it('a push refused as a conflict shows the refusal and reports the ticked paths', async () => {
    api.apiRemotes.mockResolvedValue([{ name: 'nas' }])
    api.apiWatched.mockResolvedValue([{ path: 'Книга', kind: 'dir' }])
    api.apiPush.mockRejectedValue(new VersionError('conflict', 'На сервере есть более новая версия.', 409))
    const w = mount(VersionFetchDialog, { props: { visible: true, mode: 'push' } })
    await flushPromises()
    // Sending lists the watched books and still reads the chosen server's list.
    expect(api.apiRemoteIndex).toHaveBeenCalledWith('nas')
    await w.find('[data-test="transfer-row"] input').setValue(true)
    await w.find('[data-test="transfer-go"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="transfer-alert"]').text()).toBe('На сервере есть более новая версия.')
    expect(w.emitted('conflict')[0]).toEqual([{ remote: 'nas', paths: ['Книга'] }])
  })
})

// A list that could not be read is not an empty list: only the failure shows.
describe('VersionFetchDialog failures', () => {
  it.each([
    ['fetch', () => api.apiRemoteIndex.mockRejectedValue(new VersionError('internal', 'Сервер не ответил.', 500)), 'Сервер не ответил.'],
    ['push', () => api.apiWatched.mockRejectedValue(new VersionError('internal', 'Не удалось связаться с редактором.', 0)), 'Не удалось связаться с редактором.'],
  ])('%s shows the failure without the empty list', async (mode, fail, shown) => {
    api.apiRemotes.mockResolvedValue([{ name: 'nas' }])
    api.apiWatched.mockResolvedValue([])
    api.apiRemoteIndex.mockResolvedValue({ paths: [] })
    fail()
    const w = mount(VersionFetchDialog, { props: { visible: true, mode } })
    await flushPromises()
    expect(w.find('[data-test="transfer-alert"]').text()).toBe(shown)
    expect(w.text()).not.toMatch(/На сервере ничего нет\.|Нечего отправлять\./)
  })
})

describe('the synchronisation glue', () => {
  function setup(states, { saveOk = true } = {}) {
    const tab = { id: 1, path: 'Книга/глава.md', isDirty: true }
    const shell = {
      store: { tabs: ref([tab]) },
      saver: { saveTab: vi.fn().mockResolvedValue(saveOk), cancelAutosave: vi.fn() },
      message: vi.fn(),
    }
    const syncStates = ref(states)
    const versions = {
      refresh: vi.fn().mockResolvedValue(),
      syncStates,
      syncStateOf: (p) => syncStates.value.find((r) => r.path === p),
      watched: ref([]),
    }
    const reloadTabsUnder = vi.fn()
    return { shell, reloadTabsUnder, host: createSyncHost(shell, { reloadTabsUnder }, versions) }
  }

  it('a push conflict leads to the divergence dialog', async () => {
    const { host } = setup([{ path: 'Книга', remote: 'nas', state: 'diverged' }])
    api.apiDivergencePreview.mockResolvedValue({ remote: 'nas', path: 'Книга', token: 't' })
    await host.onConflict({ remote: 'nas', paths: ['Книга'] })
    expect(host.dialogs.conflict.divergence.token).toBe('t')
  })

  it('a book behind the server asks first, with open documents saved before the question; receiving says where files went', async () => {
    const { host, shell, reloadTabsUnder } = setup([{ path: 'Книга', remote: 'nas', state: 'behind' }])
    api.apiDivergencePreview.mockResolvedValue({ token: 't' })
    const preview = { token: 't', replaced: ['Книга/глава.md'], added: [], setAside: [{ from: 'Книга/глава.md', to: 'Книга/глава (локальная 1).md' }] }
    api.apiTakePreview.mockResolvedValue(preview)
    await host.onTransferDone({ remote: 'nas', mode: 'fetch', paths: ['Книга'] })
    expect(shell.saver.saveTab.mock.invocationCallOrder[0]).toBeLessThan(api.apiTakePreview.mock.invocationCallOrder[0])
    expect(host.dialogs.receive).toEqual({ remote: 'nas', path: 'Книга', preview })
    // Nothing is taken until the writer agrees.
    expect(api.apiResolveDivergence).not.toHaveBeenCalled()
    expect(reloadTabsUnder).not.toHaveBeenCalled()

    await host.onReceived({ pushed: ['Книга'], setAside: preview.setAside })
    expect(host.dialogs.receive).toBe(null)
    expect(api.apiFetch).toHaveBeenCalledWith('nas', ['Книга'])
    expect(reloadTabsUnder).toHaveBeenCalledWith('Книга')
    const toast = useToastState().items.find((t) => t.message.includes('Книга/глава (локальная 1).md'))
    expect(toast?.kind).toBe('success')
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('a document that cannot be saved stops receiving before the question', async () => {
    const { host, shell } = setup([{ path: 'Книга', remote: 'nas', state: 'behind' }], { saveOk: false })
    api.apiDivergencePreview.mockResolvedValue({ token: 't' })
    await host.onTransferDone({ remote: 'nas', mode: 'fetch', paths: ['Книга'] })
    expect(api.apiTakePreview).not.toHaveBeenCalled()
    expect(host.dialogs.receive).toBe(null)
    expect(shell.message).toHaveBeenCalledWith(expect.stringContaining('Книга/глава.md'))
  })

  it('a book only on the server is brought in after saving, and its tabs reloaded at the path given back', async () => {
    const { host, reloadTabsUnder } = setup([{ path: 'Новая', remote: 'nas', state: 'remote_only' }])
    await host.onTransferDone({ remote: 'nas', mode: 'fetch', paths: ['Новая'] })
    expect(host.dialogs.bring).toMatchObject({ remote: 'nas', path: 'Новая' })
    api.apiMaterialise.mockResolvedValue({ path: 'Новая (с сервера 1)', head: 'h' })
    await host.confirmBring()
    expect(host.dialogs.bring).toBe(null)
    expect(reloadTabsUnder).toHaveBeenCalledWith('Новая (с сервера 1)')
    const said = useToastState().items.find((t) => t.message.startsWith('Книга «Новая» получена'))
    expect(said?.message).toContain('«Новая (с сервера 1)»')
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('a push that went through says what reached which server', async () => {
    const { host } = setup([])
    await host.onTransferDone({ remote: 'nas', mode: 'push', paths: ['Книга'] })
    expect(useToastState().items.map((t) => [t.message, t.kind])).toEqual([['Отправлено на сервер «nas»: Книга.', 'success']])
    for (const t of [...useToastState().items]) hideToast(t.id)
  })
})

describe('receiving a newer server copy', () => {
  const preview = {
    token: 't1',
    replaced: ['Книга/глава1.html'],
    added: ['Книга/новая.html'],
    setAside: [
      { from: 'Книга/глава1.html', to: 'Книга/глава1 (локальная 2026-12-17 08-25-18).html' },
      { from: 'Книга/глава2 (локальная 2026-12-01 10-00-00).html', to: 'Книга/глава2 (локальная 2026-12-17 08-25-18).html' },
    ],
  }
  const mountDialog = (props = {}) =>
    mount(VersionReceiveDialog, { props: { visible: true, remote: 'nas', path: 'Книга', preview, ...props } })

  it('shows what is replaced, what appears and under which names this computer’s files are set aside', () => {
    const w = mountDialog()
    expect(w.find('[data-test="receive-replaced"]').text()).toContain('глава1.html')
    expect(w.find('[data-test="receive-added"]').text()).toContain('новая.html')
    expect(w.findAll('[data-test="receive-aside-row"]').map((r) => r.text())).toEqual([
      'глава1.html → глава1 (локальная 2026-12-17 08-25-18).html',
      'глава2 (локальная 2026-12-01 10-00-00).html → глава2 (локальная 2026-12-17 08-25-18).html',
    ])
    expect(w.find('[data-test="receive-nothing-aside"]').exists()).toBe(false)
  })

  it('cancelling takes nothing', async () => {
    const w = mountDialog()
    await w.find('[data-test="receive-cancel"]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    expect(api.apiResolveDivergence).not.toHaveBeenCalled()
  })

  it('confirming saves open documents, then takes the copy with the preview’s token', async () => {
    const beforeRewrite = vi.fn().mockResolvedValue('')
    api.apiResolveDivergence.mockResolvedValue({ pushed: ['Книга'], setAside: preview.setAside })
    const w = mountDialog({ beforeRewrite })
    await w.find('[data-test="receive-go"]').trigger('click')
    await flushPromises()
    expect(beforeRewrite.mock.invocationCallOrder[0]).toBeLessThan(api.apiResolveDivergence.mock.invocationCallOrder[0])
    expect(api.apiResolveDivergence).toHaveBeenCalledWith('nas', 'Книга', 'take-server', 't1', '')
    expect(w.emitted('received')[0]).toEqual([{ pushed: ['Книга'], setAside: preview.setAside }])
  })

  it('a document that cannot be saved keeps the dialog open and takes nothing', async () => {
    const w = mountDialog({ beforeRewrite: vi.fn().mockResolvedValue('Не удалось сохранить: Книга/глава1.html') })
    await w.find('[data-test="receive-go"]').trigger('click')
    await flushPromises()
    expect(api.apiResolveDivergence).not.toHaveBeenCalled()
    expect(w.find('[data-test="receive-alert"]').text()).toContain('Книга/глава1.html')
    expect(w.emitted('received')).toBeUndefined()
  })

  it('a refused take stays open with the refusal and shows the plan as it is now', async () => {
    api.apiResolveDivergence.mockRejectedValue(new VersionError('conflict', 'Другое устройство сохранило другую версию.', 409))
    api.apiTakePreview.mockResolvedValue({ token: 't2', replaced: [], added: [], setAside: [] })
    const w = mountDialog()
    await w.find('[data-test="receive-go"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="receive-alert"]').text()).toBe('Другое устройство сохранило другую версию.')
    expect(w.find('[data-test="receive-nothing-aside"]').exists()).toBe(true)
    expect(w.emitted('received')).toBeUndefined()
    api.apiResolveDivergence.mockResolvedValue({ pushed: ['Книга'] })
    await w.find('[data-test="receive-go"]').trigger('click')
    await flushPromises()
    expect(api.apiResolveDivergence).toHaveBeenLastCalledWith('nas', 'Книга', 'take-server', 't2', '')
  })

  it.each([
    [[], 'Новая версия получена с сервера.'],
    [
      [{ from: 'Книга/а.html', to: 'Книга/а (локальная 1).html' }],
      'Новая версия получена с сервера. Файлы этого компьютера сохранены под новыми именами:\nКнига/а.html → Книга/а (локальная 1).html',
    ],
  ])('the notice for %j', (moves, text) => expect(receivedNotice(moves)).toBe(text))
})

describe('after a resolution', () => {
  const toasts = () => useToastState().items
  it.each([
    ['keep-both', 'Книга (с сервера 1)', true],
    ['take-server', 'Книга', false],
  ])('%s reloads the tabs under %s; keeping both says the book stays diverged, the rest record its new state', async (choice, path, toast) => {
    const reloadTabsUnder = vi.fn()
    const versions = { refresh: vi.fn().mockResolvedValue(), syncStates: ref([]), syncStateOf: () => undefined, watched: ref([]) }
    const host = createSyncHost({ store: { tabs: ref([]) }, saver: {}, message: vi.fn() }, { reloadTabsUnder }, versions)
    host.dialogs.conflict = { divergence: { remote: 'nas', path: 'Книга' } }
    await host.onResolved([path], choice)
    expect(host.dialogs.conflict).toBe(null)
    // A settled book is fetched once more so that its state is recorded.
    expect(api.apiFetch.mock.calls).toEqual(toast ? [] : [['nas', ['Книга']]])
    expect(versions.refresh).toHaveBeenCalled()
    expect(reloadTabsUnder).toHaveBeenCalledWith(path)
    expect(toasts().some((t) => t.message === KEPT_BOTH_TOAST)).toBe(toast)
    for (const t of [...toasts()]) hideToast(t.id)
  })
})

// Each choice ends with a notice of what became of the book, and the
// transfer whose refusal led to the choice no longer shows it.
describe('the end of a divergence choice', () => {
  const d = { remote: 'nas', path: 'Книга' }
  const aside = [{ from: 'Книга/глава.html', to: 'Книга/глава (локальная 2026-12-17 08-25-18).html' }]
  it.each([
    ['keep-both', { sibling: 'Книга (с сервера 2026-12-17)', pushed: ['Книга (с сервера 2026-12-17)'] }, 'warning',
      `Файлы с сервера «nas» записаны рядом: «Книга (с сервера 2026-12-17)». ${KEPT_BOTH_TOAST}`],
    ['take-server', { pushed: ['Книга'], setAside: aside }, 'success',
      'Взята версия с сервера «nas»: Книга. Прежняя история этого компьютера сохранена как резервная копия. ' +
        'Файлы этого компьютера сохранены под новыми именами:\nКнига/глава.html → Книга/глава (локальная 2026-12-17 08-25-18).html'],
    ['take-server', { pushed: ['Книга'] }, 'success',
      'Взята версия с сервера «nas»: Книга. Прежняя история этого компьютера сохранена как резервная копия.'],
    ['keep-mine', { pushed: ['Книга'] }, 'success',
      'Оставлена ваша версия: Книга. Она отправлена на сервер «nas» и стала там текущей; прежние версии обеих сторон сохранены как резервные копии.'],
  ])('%s with %j tells what happened and clears the transfer\'s refusal', async (choice, result, kind, text) => {
    api.apiRemotes.mockResolvedValue([{ name: 'nas' }])
    api.apiWatched.mockResolvedValue([{ path: 'Книга', kind: 'dir' }])
    api.apiRemoteIndex.mockResolvedValue({ paths: [] })
    api.apiPush.mockRejectedValue(new VersionError('conflict', 'Другое устройство сохранило другую версию. Выберите, что делать.', 409))
    api.apiFetch.mockResolvedValue({ fetched: ['Книга'] })
    const versions = { refresh: vi.fn().mockResolvedValue(), syncStates: ref([]), syncStateOf: () => undefined, watched: ref([]) }
    const host = createSyncHost({ store: { tabs: ref([]) }, saver: {}, message: vi.fn() }, { reloadTabsUnder: vi.fn() }, versions)
    host.openTransfer('push')
    const w = mount(VersionFetchDialog, { props: { visible: true, mode: 'push', settled: host.dialogs.transfer.settled } })
    await flushPromises()
    await w.find('[data-test="transfer-row"] input').setValue(true)
    await w.find('[data-test="transfer-go"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="transfer-alert"]').exists()).toBe(true)

    host.dialogs.conflict = { divergence: d }
    await host.onResolved([result.sibling ?? 'Книга'], choice, result)
    await w.setProps({ settled: host.dialogs.transfer.settled })
    expect(w.find('[data-test="transfer-alert"]').exists()).toBe(false)
    expect(useToastState().items.map((t) => [t.message, t.kind])).toEqual([[text, kind]])
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('attaching a folder shows what it wrote in the tree', () => {
    const versions = { refresh: vi.fn().mockResolvedValue(), syncStates: ref([]), syncStateOf: () => undefined, watched: ref([]) }
    const reloadTree = vi.fn()
    const host = createSyncHost({ store: { tabs: ref([]) }, saver: {}, message: vi.fn(), reloadTree }, {}, versions)
    host.openAttach(null)
    host.onAttached()
    expect(host.dialogs.attach).toBe(null)
    expect(reloadTree).toHaveBeenCalled()
  })
})

describe('server history', () => {
  it.each([
    [0, 'Отметьте одну версию'],
    [1, 'Одна версия отмечена'],
    [2, 'Отмечено две версии'],
    [3, 'Отметьте одну или две версии.'],
  ])('hint for %i ticked', (n, start) => expect(previewHint(n).startsWith(start)).toBe(true))

  it.each([
    [{ hash: 'b', time: '2026-01-02T00:00:00Z' }, { hash: 'a', time: '2026-01-03T00:00:00Z' }, ['b', 'a']],
    [{ hash: 'b', time: '2026-01-03T00:00:00Z' }, { hash: 'a', time: '2026-01-02T00:00:00Z' }, ['a', 'b']],
    [{ hash: 'b', time: '2026-01-02T00:00:00Z' }, { hash: 'a', time: '2026-01-02T00:00:00Z' }, ['a', 'b']],
  ])('older of %j and %j', (x, y, want) => expect(olderFirst(x, y).map((v) => v.hash)).toEqual(want))

  it('a late answer of an older opening closes its own preview', async () => {
    const first = deferred()
    api.apiOpenRemotePreview.mockReturnValueOnce(first.promise).mockResolvedValueOnce({ token: 'new', versions: [], hasMore: false })
    api.apiCloseRemotePreview.mockResolvedValue(undefined)
    const w = mount(VersionRemoteHistoryDialog, { props: { visible: true, remote: 'nas', path: 'a', kind: 'dir' } })
    await w.setProps({ path: 'b' })
    await flushPromises()
    first.resolve({ token: 'old', versions: [{ hash: 'x', title: 'X', diffable: true }], hasMore: false })
    await flushPromises()
    expect(api.apiCloseRemotePreview).toHaveBeenCalledWith('old')
    expect(w.findAll('[data-test="remote-version"]')).toHaveLength(0)
    w.unmount()
    expect(api.apiCloseRemotePreview).toHaveBeenCalledWith('new')
  })
})
