import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createVersionsHost } from './useVersionsHost.js'
import { createVersionsStore } from '../stores/versions.js'
import { hideToast, useToastState } from './useToast.js'

function setup({ saveFails = false, unreadable = [] } = {}) {
  const tabs = ref([
    { id: 'a', type: 'editor', path: 'book/a.html', isDirty: true },
    { id: 'b', type: 'editor', path: 'book/gone.html', isDirty: false },
    { id: 'c', type: 'editor', path: 'other/c.html', isDirty: false },
  ])
  const api = {
    apiSyncStates: vi.fn(async () => []),
    apiPendingUploads: vi.fn(async () => null),
    apiWatched: vi.fn(async () => [{ path: 'book', kind: 'dir', rules: { exclude: ['drafts'] } }]),
    apiMarks: vi.fn(async () => []),
    apiStatus: vi.fn(async () => [{ path: 'book', changes: [{ path: 'book/a.html', change: 'modified' }] }]),
    apiStatusTree: vi.fn(async () => []),
    apiDiscard: vi.fn(async () => ({})),
    apiSetExclusions: vi.fn(async () => ({})),
    apiSetMark: vi.fn(async () => undefined),
  }
  const versions = createVersionsStore(api)
  const order = []
  const shell = {
    store: {
      tabs,
      reloadTabsUnder: vi.fn(async (p) => order.push(`reload ${p}`)),
      closeTab: vi.fn(async (id) => order.push(`close ${id}`)),
    },
    saver: {
      saveTab: vi.fn(async (tab) => {
        order.push(`save ${tab.id}`)
        return !saveFails
      }),
      cancelAutosave: vi.fn(),
    },
    files: { readFile: vi.fn(async (p) => ({ success: !unreadable.includes(p) })) },
    message: vi.fn(),
    reloadTree: vi.fn(),
  }
  return { host: createVersionsHost(shell, versions), api, shell, order, versions }
}

describe('versions glue', () => {
  // The save dialog closes on its own; the notice says what was saved. A
  // cancelled or watch-only dialog says nothing.
  it.each([
    [{ hash: 'h', title: 'Глава готова' }, ['Версия «Глава готова» сохранена: book.']],
    [undefined, []],
  ])('closing the save dialog with %j', async (saved, said) => {
    const { host } = setup()
    await host.saveVersion('book')
    expect(host.dialogs.save?.path).toBe('book')
    host.closeSave(true, saved)
    expect(host.dialogs.save).toBe(null)
    expect(useToastState().items.map((t) => t.message)).toEqual(said)
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('a discard saves the open documents first, then reloads the tabs under the path and closes a vanished one', async () => {
    const { host, api, order } = setup({ unreadable: ['book/gone.html'] })
    host.runAction('version-discard', { path: 'book', isDir: true })
    await host.confirmAction()
    expect(api.apiDiscard).toHaveBeenCalledWith('book')
    expect(order).toEqual(['save a', 'reload book', 'close b'])
    expect(host.confirm.kind).toBe('')
    expect(useToastState().items.map((t) => t.message)).toEqual(['Последняя версия возвращена: book.'])
    for (const t of [...useToastState().items]) hideToast(t.id)
  })

  it('a discard is not sent when an open document cannot be saved', async () => {
    const { host, api, shell } = setup({ saveFails: true })
    host.runAction('version-discard', { path: 'book', isDir: true })
    await host.confirmAction()
    expect(api.apiDiscard).not.toHaveBeenCalled()
    expect(shell.message).toHaveBeenCalledWith(
      'Не удалось сохранить открытые файлы: book/a.html. Действие отменено, изменения не потеряны.',
    )
  })

  it('a restore is preceded by saving every dirty tab; a failure names the tab', async () => {
    expect(await setup().host.beforeRewrite()).toBe('')
    expect(await setup({ saveFails: true }).host.beforeRewrite()).toMatch(/book\/a\.html/)
  })

  it('following a file in an excluded folder asks first; confirming includes the folder', async () => {
    const { host, api, versions } = setup()
    await versions.refresh()
    await host.runAction('version-follow', { path: 'book/drafts/x.html', isDir: false })
    expect(host.confirm.kind).toBe('follow')
    expect(api.apiSetExclusions).not.toHaveBeenCalled()
    await host.confirmAction()
    expect(api.apiSetExclusions).toHaveBeenCalledWith('book', { exclude: [] })
  })

  it('following a tracked file excludes it from its book at once', async () => {
    const { host, api, versions } = setup()
    await versions.refresh()
    await host.runAction('version-follow', { path: 'book/a.html', isDir: false })
    expect(host.confirm.kind).toBe('')
    expect(api.apiSetExclusions).toHaveBeenCalledWith('book', { exclude: ['drafts', 'a.html'] })
  })
})
