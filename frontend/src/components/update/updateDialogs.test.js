import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../../api/update.js', async (importOriginal) => {
  const real = await importOriginal()
  const fns = [
    'apiDownloadStart', 'apiDownloadStatus', 'apiDownloadCancel', 'apiUpdateApply', 'apiUpdateCheck',
    'apiAppVersion', 'apiUpdateState', 'apiLaunchVersion', 'apiRemoveVersion', 'apiResaveVersion', 'apiRestoreConfig',
  ]
  return { ...real, ...Object.fromEntries(fns.map((f) => [f, vi.fn()])) }
})

import * as api from '../../api/update.js'
import AboutDialog from './AboutDialog.vue'
import UpdateBanner from './UpdateBanner.vue'
import UpdateCheckDialog from './UpdateCheckDialog.vue'
import UpdateInstallDialog from './UpdateInstallDialog.vue'

const status = (phase, extra = {}) => ({ phase, version: '2.3', received: 0, total: 0, error: '', ...extra })
const button = (w, text) => w.findAll('button').find((b) => b.text() === text)
const view = (w) => w.find('[data-test="update-install-dialog"]').attributes('data-view')

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
  vi.clearAllMocks()
})

describe('UpdateBanner', () => {
  const state = (latest) => ({ available: true, latest, unknown: false })

  it('stays hidden for a dismissed release until a newer one comes; a restart shows it anyway', async () => {
    const w = mount(UpdateBanner, { props: { state: state('2.3') } })
    expect(w.text()).toContain('Вышла 2.3')
    await button(w, 'Скрыть').trigger('click')
    expect(w.find('[data-test="update-banner"]').exists()).toBe(false)
    expect(mount(UpdateBanner, { props: { state: state('2.3') } }).find('[data-test="update-banner"]').exists()).toBe(false)
    expect(mount(UpdateBanner, { props: { state: state('2.4') } }).text()).toContain('Вышла 2.4')
    const restart = mount(UpdateBanner, { props: { state: state('2.3'), restartRequired: true, restartVersion: '2.3' } })
    expect(restart.text()).toContain('Версия 2.3 установлена — перезапустите')
    await button(restart, 'Перезапустить').trigger('click')
    expect(restart.emitted('install')).toHaveLength(1)
  })

  it('shows nothing for an available state without a latest version', () => {
    expect(mount(UpdateBanner, { props: { state: state('') } }).find('[data-test="update-banner"]').exists()).toBe(false)
  })
})

describe('UpdateCheckDialog', () => {
  it('shows a check failure in Russian and keeps the English text for the console', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    api.apiUpdateCheck.mockResolvedValue({ current: '2.2', latest: '', available: false, error: 'fetch: 404 Not Found' })
    const w = mount(UpdateCheckDialog)
    await flushPromises()
    expect(w.find('[data-test="update-check-error"]').text()).toContain('Сервер обновлений не нашёл файл')
    expect(w.text()).not.toContain('404')
    expect(err).toHaveBeenCalledWith('update check failed:', 'fetch: 404 Not Found')
    expect(w.emitted('checked')).toHaveLength(1)
  })

  it('offers the found release for installing', async () => {
    const s = { current: '2.2', latest: '2.3', page: '', available: true, error: '' }
    api.apiUpdateCheck.mockResolvedValue(s)
    const w = mount(UpdateCheckDialog)
    await flushPromises()
    expect(w.text()).toContain('Вышла 2.3')
    await button(w, 'Обновить').trigger('click')
    expect(w.emitted('install')[0]).toEqual([s])
  })
})

describe('UpdateInstallDialog', () => {
  it('downloads with progress, asks about the restart and shows the applied view', async () => {
    api.apiDownloadStatus.mockResolvedValueOnce(status('idle'))
    const w = mount(UpdateInstallDialog, { props: { version: '2.3' } })
    await flushPromises()
    expect(view(w)).toBe('confirm')
    api.apiDownloadStart.mockResolvedValue({ phase: 'downloading', version: '2.3' })
    api.apiDownloadStatus.mockResolvedValueOnce(status('downloading', { received: 1536, total: 3072 }))
    await button(w, 'Скачать и установить').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(500)
    expect(w.find('[data-test="update-progress"]').attributes('value')).toBe('50')
    expect(w.find('[data-test="update-progress-text"]').text()).toBe('скачано 1,5 КБ из 3 КБ')
    api.apiDownloadStatus.mockResolvedValueOnce(status('ready'))
    await vi.advanceTimersByTimeAsync(500)
    expect(view(w)).toBe('restart')
    api.apiUpdateApply.mockResolvedValue({ applied: true, restarting: false })
    await button(w, 'Позже').trigger('click')
    await flushPromises()
    expect(api.apiUpdateApply).toHaveBeenCalledWith('2.3', false)
    expect(view(w)).toBe('applied')
    expect(w.emitted('applied')[0]).toEqual([{ applied: true, restarting: false }])
    // Polling stopped with the final state.
    const calls = api.apiDownloadStatus.mock.calls.length
    await vi.advanceTimersByTimeAsync(2000)
    expect(api.apiDownloadStatus.mock.calls.length).toBe(calls)
  })

  it.each([
    ['a running download shows its progress at once', status('extracting', { received: 10 }), 'extracting'],
    ['an installed version goes to the restart question', status('ready'), 'restart'],
    ['a stored failure is shown', status('error', { error: 'Скачанный файл не является архивом обновления.' }), 'error'],
  ])('on opening: %s', async (_, reply, expected) => {
    api.apiDownloadStatus.mockResolvedValue(reply)
    const w = mount(UpdateInstallDialog, { props: { version: '2.3' } })
    await flushPromises()
    expect(view(w)).toBe(expected)
    w.unmount()
  })

  it('a vanished job reads as an interrupted download', async () => {
    api.apiDownloadStatus.mockResolvedValueOnce(status('downloading')).mockResolvedValueOnce(status('idle'))
    const w = mount(UpdateInstallDialog, { props: { version: '2.3' } })
    await flushPromises()
    await vi.advanceTimersByTimeAsync(500)
    expect(w.text()).toContain('Скачивание прервано. Попробуйте ещё раз.')
  })

  it('a cancel refused for unpacking switches to the unpacking view and keeps polling', async () => {
    api.apiDownloadStatus.mockResolvedValue(status('downloading'))
    const w = mount(UpdateInstallDialog, { props: { version: '2.3' } })
    await flushPromises()
    api.apiDownloadCancel.mockRejectedValue(new api.UpdateApiError('Идёт распаковка архива. Дождитесь её завершения.', 409, 'busy'))
    api.apiDownloadStatus.mockResolvedValue(status('extracting'))
    await button(w, 'Отменить').trigger('click')
    await flushPromises()
    expect(view(w)).toBe('extracting')
    const calls = api.apiDownloadStatus.mock.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(api.apiDownloadStatus.mock.calls.length).toBe(calls + 1)
    w.unmount()
  })

  it('a re-save conflict sends the running version to the About dialog', async () => {
    api.apiDownloadStatus.mockResolvedValue(status('ready'))
    api.apiUpdateApply.mockRejectedValue(new api.UpdateApiError('сохранённая версия не совпадает с корнем', 409, 'resave'))
    const w = mount(UpdateInstallDialog, { props: { version: '2.3', currentVersion: '2.2' } })
    await flushPromises()
    await button(w, 'Перезапустить').trigger('click')
    await flushPromises()
    expect(api.apiUpdateApply).toHaveBeenCalledWith('2.3', true)
    expect(w.emitted('conflict')[0]).toEqual(['2.2'])
    expect(view(w)).toBe('error')
  })

  it('an install root that cannot take updates offers no download', async () => {
    const w = mount(UpdateInstallDialog, { props: { version: '2.3', installable: false, installableReason: 'нет прав' } })
    await flushPromises()
    expect(w.text()).toContain('Установка обновлений недоступна: нет прав')
    expect(button(w, 'Скачать и установить')).toBeUndefined()
    expect(api.apiDownloadStatus).not.toHaveBeenCalled()
  })
})

describe('AboutDialog', () => {
  const versions = {
    current: '2.2',
    rootVersion: '2.3',
    restartRequired: true,
    installable: true,
    historyUnavailable: '',
    versions: [
      { version: '2.3', installedAt: '2026-12-12T10:00:00Z', sizeBytes: 1536, isCurrent: false, isRoot: true },
      { version: '2.2', installedAt: null, sizeBytes: 0, isCurrent: true, isRoot: false },
      { version: '2.1', installedAt: '2026-11-01T10:00:00Z', sizeBytes: 1048576, isCurrent: false, isRoot: false },
    ],
  }
  const row = (w, v) => w.find(`[data-test="about-row-${v}"]`)

  beforeEach(() => {
    api.apiAppVersion.mockResolvedValue({ version: '2.2', buildDate: '2026-12-01', release: true })
    api.apiUpdateState.mockResolvedValue({ error: 'signature mismatch' })
  })

  it('shows the running build, the check failure and the rows with their actions', async () => {
    const w = mount(AboutDialog, { props: { appVersions: versions, conflictVersion: '2.2' } })
    await flushPromises()
    expect(w.find('[data-test="about-version"]').text()).toBe('Версия 2.2 от 01.12.2026')
    expect(w.find('[data-test="about-check"]').text()).toBe('Проверка обновлений не удаётся: Подпись обновления не проверена')
    const root = row(w, '2.3')
    expect(root.text()).toContain('в корне, ждёт перезапуска')
    expect(root.text()).toContain('в корне; перезапустите редактор')
    expect(root.text()).toContain('12.12.2026 · 1,5 КБ')
    expect(button(root, 'Удалить').attributes('disabled')).toBeDefined()
    const running = row(w, '2.2')
    expect(running.text()).toContain('текущая')
    expect(running.text()).toContain('дата неизвестна')
    expect(running.text()).toContain('Запущенную версию удалить нельзя.')
    expect(button(running, 'Запустить')).toBeUndefined()
    expect(button(running, 'Удалить').attributes('disabled')).toBeDefined()
    expect(button(running, 'Пересоздать сохранённую копию')).toBeDefined()
    expect(button(row(w, '2.1'), 'Пересоздать сохранённую копию')).toBeUndefined()
    expect(button(row(w, '2.1'), 'Запустить')).toBeDefined()
  })

  it('removes a version after its confirmation and reports the change', async () => {
    api.apiRemoveVersion.mockResolvedValue({ removed: true })
    const w = mount(AboutDialog, { props: { appVersions: versions } })
    await flushPromises()
    await button(row(w, '2.1'), 'Удалить').trigger('click')
    expect(w.find('[data-test="about-question"]').text()).toBe('Удалить версию 2.1? Это не затронет рукописи и настройки.')
    await button(row(w, '2.1'), 'Удалить').trigger('click')
    await flushPromises()
    expect(api.apiRemoveVersion).toHaveBeenCalledWith('2.1')
    expect(w.find('[data-test="about-result"]').text()).toBe('Версия 2.1 удалена.')
    expect(w.emitted('changed')).toHaveLength(1)
  })

  it('keeps a failed action in a red alert and drops the confirmation', async () => {
    api.apiRestoreConfig.mockRejectedValue(new api.UpdateApiError('у этой версии нет сохранённого снимка настроек', 400))
    const w = mount(AboutDialog, { props: { appVersions: versions } })
    await flushPromises()
    await button(row(w, '2.1'), 'Вернуть настройки').trigger('click')
    await button(row(w, '2.1'), 'Вернуть').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="about-error"]').text()).toBe('у этой версии нет сохранённого снимка настроек')
    expect(w.find('[data-test="about-question"]').exists()).toBe(false)
    expect(w.emitted('changed')).toBeUndefined()
  })

  it('shows only the top while the versions are not loaded', async () => {
    api.apiUpdateState.mockRejectedValue(new Error('down'))
    const w = mount(AboutDialog)
    await flushPromises()
    expect(w.find('[data-test="about-versions"]').exists()).toBe(false)
    expect(w.find('[data-test="about-check"]').exists()).toBe(false)
    expect(w.text()).toContain('Версия 2.2')
  })
})
