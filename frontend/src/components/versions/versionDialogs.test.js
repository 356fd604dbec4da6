import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'

vi.mock('../../api/versions.js', async (importOriginal) => {
  const real = await importOriginal()
  const fns = [
    'apiBackups',
    'apiBackupVersions',
    'apiReclaim',
    'apiRemotes',
    'apiHistory',
    'apiRestore',
    'apiRestoreFile',
    'apiFileTimeline',
    'apiCreateVersion',
    'apiEstimate',
    'apiExclusions',
    'apiSetExclusions',
  ]
  return { ...real, ...Object.fromEntries(fns.map((f) => [f, vi.fn()])) }
})

import * as api from '../../api/versions.js'
import { VersionError } from '../../api/versions.js'
import VersionReclaimDialog from './VersionReclaimDialog.vue'
import VersionHistoryDialog from './VersionHistoryDialog.vue'
import VersionSaveDialog from './VersionSaveDialog.vue'

afterEach(() => vi.resetAllMocks())

const backup = (ref) => ({ ref, versions: 2, oldest: '2026-01-01T10:00:00Z', newest: '2026-01-02T10:00:00Z', pinned: false })

describe('VersionReclaimDialog', () => {
  // Deleting the opened backup closes it: its versions cannot be restored
  // any more, and offering them would only end in "not found".
  it.each([
    ['the opened backup', ['b1'], []],
    ['another backup', ['b2'], [backup('b1')]],
  ])('deleting %s', async (_, deleted, left) => {
    api.apiBackups.mockResolvedValueOnce([backup('b1'), backup('b2')]).mockResolvedValue(left)
    api.apiBackupVersions.mockResolvedValue([{ hash: 'h1', title: 'Старая', time: '2026-01-01T10:00:00Z', restorable: true }])
    api.apiReclaim.mockResolvedValue({ freedBytes: 2048 })
    const w = mount(VersionReclaimDialog, { props: { visible: true, path: 'Сад' } })
    await flushPromises()
    await w.find('[data-ref="b1"] [data-test="backup-open"]').trigger('click')
    await flushPromises()
    await w.find('[data-test="backup-restore"]').trigger('click')
    for (const ref of deleted) await w.find(`[data-ref="${ref}"] [data-test="backup-choose"]`).setValue(true)
    await w.find('[data-test="reclaim-run"]').trigger('click')
    await flushPromises()
    const stillOpen = left.some((b) => b.ref === 'b1')
    expect(w.find('[data-test="backup-opened"]').exists()).toBe(stillOpen)
    expect(w.find('[data-test="backup-question"]').exists()).toBe(stillOpen)
    expect(w.find('[data-test="reclaim-result"]').text()).toContain('Освобождено 2 КБ.')
    expect(w.find('[data-test="reclaim-empty"]').exists()).toBe(!left.length)
  })
})

describe('VersionSaveDialog', () => {
  // A version this disk cannot restore is said at once, not first when a
  // restore fails; the dialog closes when the writer has read it.
  it.each([
    ['restorable', { restorable: true }, null],
    [
      'not restorable here',
      { restorable: false, collision: ['Сад/ch.html', 'Сад/CH.html'] },
      'Версия сохранена. Восстановить эту версию на этом диске не получится: он не различает «Сад/ch.html» и «Сад/CH.html»',
    ],
  ])('a saved version that is %s', async (_, record, warning) => {
    api.apiCreateVersion.mockResolvedValue({ watched: true, versions: [{ hash: 'h1', title: 'Глава', ...record }] })
    const w = mount(VersionSaveDialog, { props: { visible: true, path: 'Сад', isDir: true } })
    await flushPromises()
    await w.find('[data-test="version-save"]').trigger('click')
    await flushPromises()
    const shown = w.find('[data-test="save-unrestorable"]')
    expect(shown.exists()).toBe(!!warning)
    if (warning) {
      expect(shown.text()).toContain(warning)
      expect(w.emitted('saved')).toBeUndefined()
      await w.find('[data-test="save-unrestorable-ok"]').trigger('click')
    }
    expect(w.emitted('saved')).toEqual([[{ hash: 'h1', title: 'Глава' }]])
  })
})

describe('VersionHistoryDialog', () => {
  const rows = [
    { hash: 'h2', title: 'Вторая', time: '2026-01-02T10:00:00Z', restorable: true },
    { hash: 'h1', title: 'Первая', time: '2026-01-01T10:00:00Z', restorable: true },
  ]

  it('a history that could not be read shows the failure, not an empty history', async () => {
    api.apiRemotes.mockResolvedValue([])
    api.apiHistory.mockRejectedValue(new VersionError('internal', 'Не удалось связаться с редактором. Проверьте, что он запущен.', 0))
    const w = mount(VersionHistoryDialog, { props: { visible: true, path: 'Сад' } })
    await flushPromises()
    expect(w.find('[data-test="history-error"]').text()).toBe('Не удалось связаться с редактором. Проверьте, что он запущен.')
    expect(w.text()).not.toContain('Версий пока нет.')
  })

  it.each([
    [false, { preRestore: 'p', version: 'v' }, 'Версия «Первая» возвращена. Прежние файлы сохранены как отдельная версия.'],
    [false, { version: 'v' }, 'Версия «Первая» возвращена.'],
    [true, { preRestore: 'p' }, 'Файл Сад/глава.html возвращён из версии «Первая». Прежние файлы сохранены как отдельная версия.'],
  ])('a restore (file %s) ends with a notice of what happened', async (fileMode, reply, said) => {
    api.apiRemotes.mockResolvedValue([])
    api.apiHistory.mockResolvedValue(rows)
    api.apiFileTimeline.mockResolvedValue({ rows: rows.map((r) => ({ ...r, source: 'Сад', present: true })), total: 2 })
    const path = fileMode ? 'Сад/глава.html' : 'Сад'
    ;(fileMode ? api.apiRestoreFile : api.apiRestore).mockResolvedValue(reply)
    const w = mount(VersionHistoryDialog, { props: { visible: true, path, fileMode } })
    await flushPromises()
    await w.findAll('[data-test="history-row"]')[1].find('[data-test="history-restore"]').trigger('click')
    await w.find('[data-test="restore-confirm"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="history-notice"]').text()).toContain(said)
    expect(w.emitted('restored')).toEqual([[path]])
  })
})
