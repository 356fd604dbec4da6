import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'

vi.mock('../../api/versions.js', async (importOriginal) => {
  const real = await importOriginal()
  const fns = [
    'apiRemotes', 'apiAddRemote', 'apiUpdateRemote', 'apiDeleteRemote', 'apiTestRemote', 'apiRenameRemote',
    'apiFolderWipeStates', 'apiAnswerFolderWipe', 'apiAttachPreview', 'apiAttach', 'apiPickFolder',
    'apiAutosaveSettings', 'apiSetAutosaveSettings',
  ]
  return { ...real, ...Object.fromEntries(fns.map((f) => [f, vi.fn()])) }
})

import * as api from '../../api/versions.js'
import { VersionError } from '../../api/versions.js'
import {
  attachName,
  autosaveError,
  canAttach,
  folderServerSteps,
  localState,
  nameAfterInspect,
  normaliseAutosave,
  serverSpec,
  toggleIn,
} from './syncForms.js'
import VersionServerDialog from './VersionServerDialog.vue'
import VersionRemoteDialog from './VersionRemoteDialog.vue'
import VersionAttachDialog from './VersionAttachDialog.vue'
import VersionAutosaveDialog from './VersionAutosaveDialog.vue'

afterEach(() => vi.resetAllMocks())

const button = (w, text) => w.findAll('button').find((b) => b.text() === text)
const deferred = () => {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

describe('server form decisions', () => {
  it.each([
    [{ name: 'nas', url: '  ' }, { error: 'Нужны название и адрес.' }],
    [{ name: ' ', url: '/srv/x' }, { error: 'Нужны название и адрес.' }],
    [
      { name: 'nas', url: ' /srv/x ', username: '', secret: '', prefix: '' },
      { spec: { name: 'nas', url: ' /srv/x ', username: '', secret: '' } },
    ],
    [
      { name: 'nas', url: 'https://h/r', username: 'u', secret: 'p', prefix: 'books/' },
      { spec: { name: 'nas', url: 'https://h/r', username: 'u', secret: 'p', prefix: 'books/' } },
    ],
  ])('%j gives %j', (form, want) => expect(serverSpec(form)).toEqual(want))
})

describe('autosave decisions', () => {
  it.each([
    [10, 0, ''],
    [10080, 1000000000, ''],
    ['', 20, 'Интервал и порог нужно записать числом.'],
    [60, '', 'Интервал и порог нужно записать числом.'],
    [9, 20, 'Интервал — от 10 минут до 10080 (недели).'],
    [10081, 20, 'Интервал — от 10 минут до 10080 (недели).'],
    [60, -1, 'Порог не может быть отрицательным.'],
    [60, 1000000001, 'Порог слишком большой.'],
  ])('interval %j, threshold %j', (intervalMinutes, thresholdKB, want) =>
    expect(autosaveError({ intervalMinutes, thresholdKB })).toBe(want),
  )

  it('fills absent lists and keeps unknown entries through toggles', () => {
    expect(normaliseAutosave({ enabled: true, books: null })).toMatchObject({ books: [], pushServers: [], intervalMinutes: 60 })
    expect(toggleIn(['gone', 'a'], 'b', true)).toEqual(['gone', 'a', 'b'])
    expect(toggleIn(['gone', 'a', 'b'], 'a', false)).toEqual(['gone', 'b'])
  })
})

describe('attach decisions', () => {
  it.each([
    // typed, manual, suggestion -> name after inspect, name sent
    ['', false, 'attached-a', { name: 'attached-a', manual: false }, ''],
    ['mine', true, 'attached-a', { name: 'mine', manual: true }, 'mine'],
    ['  ', true, 'attached-a', { name: 'attached-a', manual: false }, ''],
    ['attached-a', true, 'attached-a', { name: 'attached-a', manual: false }, ''],
    [' mine ', true, 'attached-a', { name: ' mine ', manual: true }, 'mine'],
  ])('typed %j manual %j', (typed, manual, suggestion, after, sent) => {
    expect(nameAfterInspect(typed, manual, suggestion)).toEqual(after)
    expect(attachName(typed, manual, suggestion)).toBe(sent)
  })

  it.each([
    [{ record: null, saving: false, mode: 'verify', confirmed: false }, false],
    [{ record: {}, saving: false, mode: 'verify', confirmed: false }, true],
    [{ record: {}, saving: true, mode: 'verify', confirmed: false }, false],
    [{ record: {}, saving: false, mode: 'replace', confirmed: false }, false],
    [{ record: {}, saving: false, mode: 'replace', confirmed: true }, true],
  ])('attach enabled for %j', (state, want) => expect(canAttach(state)).toBe(want))

  it.each([
    ['same', 'совпадает'],
    ['different', 'отличается'],
    ['missing', 'нет'],
    ['unwatched', 'без версий'],
    ['odd', 'без версий'],
  ])('local %s shows %s', (local, badge) => expect(localState(local).badge).toBe(badge))

  const server = { name: 'attached-a', url: '/srv/a', prefix: 'p/' }
  const remembered = { name: 'attached-a', url: '/srv/a' }
  it.each([
    ['only the name', '/srv/a', null, 'knigi', [{ kind: 'rename', from: 'attached-a', to: 'knigi' }]],
    [
      'only the folder',
      '/srv/b',
      { folder: '/srv/b' },
      'attached-a',
      [{ kind: 'url', spec: { name: 'attached-a', url: '/srv/b', username: '', secret: '', prefix: 'p/' } }],
    ],
    ['nothing', '/srv/a', null, 'attached-a', []],
  ])('changing %s', (_, folder, record, name, steps) =>
    expect(folderServerSteps({ server, remembered, folder, record, name })).toEqual({ steps }),
  )
  it('refuses a blank name', () =>
    expect(folderServerSteps({ server, remembered, folder: '/srv/a', record: null, name: ' ' })).toEqual({ error: 'Нужно имя сервера.' }))
})

describe('VersionServerDialog', () => {
  // A saved password leaves the page; a refused one stays in its field so the
  // writer need not type it again, yet is never written into the markup.
  it.each([
    ['saved', () => Promise.resolve({ name: 'nas' }), ''],
    ['refused', () => Promise.reject(new VersionError('conflict', 'Негде безопасно сохранить пароль.', 409)), 's3cret'],
  ])('a typed password once sent (%s)', async (_, reply, kept) => {
    let sent = null
    api.apiAddRemote.mockImplementation((spec) => {
      sent = { ...spec }
      return reply()
    })
    const w = mount(VersionServerDialog, { props: { visible: true } })
    await w.find('[data-test="server-name"]').setValue('nas')
    await w.find('[data-test="server-url"]').setValue('https://h/r')
    await w.find('[data-test="server-secret"]').setValue('s3cret')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(sent).toEqual({ name: 'nas', url: 'https://h/r', username: '', secret: 's3cret' })
    expect(w.find('[data-test="server-secret"]').element.value).toBe(kept)
    expect(w.html()).not.toContain('s3cret')
    if (kept) expect(w.find('[data-test="server-form-alert"]').text()).toBe('Негде безопасно сохранить пароль.')
  })

  it('labels every field, so a filled form still says what each value is', () => {
    const w = mount(VersionServerDialog, { props: { visible: true } })
    const labels = Object.fromEntries(w.findAll('label').map((l) => [l.attributes('for'), l.text()]))
    for (const [field, label] of [['name', 'Название'], ['url', 'Адрес'], ['user', 'Логин'], ['secret', 'Пароль'], ['prefix', 'Префикс']])
      expect(labels[w.find(`[data-test="server-${field}"]`).attributes('id')]).toBe(label)
  })

  it('sends nothing for a blank address and keeps the stored password when editing', async () => {
    const w = mount(VersionServerDialog, { props: { visible: true } })
    await w.find('[data-test="server-name"]').setValue('nas')
    await w.find('[data-test="server-url"]').setValue('   ')
    await w.find('form').trigger('submit')
    expect(w.find('[data-test="server-form-alert"]').text()).toBe('Нужны название и адрес.')
    expect(api.apiAddRemote).not.toHaveBeenCalled()

    api.apiUpdateRemote.mockResolvedValue({})
    const e = mount(VersionServerDialog, {
      props: { visible: true, editing: { name: 'nas', url: 'https://h/r', username: 'u', prefix: 'quorvel/', hasSecret: true } },
    })
    expect(e.find('[data-test="server-name"]').attributes('disabled')).toBeDefined()
    expect(e.find('[data-test="server-secret"]').attributes('placeholder')).toBe('Пароль сохранён; оставьте пустым, чтобы не менять')
    await e.find('form').trigger('submit')
    await flushPromises()
    expect(api.apiUpdateRemote).toHaveBeenCalledWith({ name: 'nas', url: 'https://h/r', username: 'u', secret: '', prefix: 'quorvel/' })
    expect(e.emitted('saved')).toHaveLength(1)
  })
})

describe('VersionRemoteDialog', () => {
  it('a list that could not be read shows the failure, not an empty list', async () => {
    api.apiRemotes.mockRejectedValue(new VersionError('internal', 'Не удалось связаться с редактором. Проверьте, что он запущен.', 0))
    api.apiFolderWipeStates.mockResolvedValue([])
    const w = mount(VersionRemoteDialog, { props: { visible: true } })
    await flushPromises()
    expect(w.find('[data-test="remote-list-alert"]').text()).toBe('Не удалось связаться с редактором. Проверьте, что он запущен.')
    expect(w.find('[data-test="remote-list-empty"]').exists()).toBe(false)
  })

  it('lists nothing yet, asks the pending folder question, and sends edits of folder servers to the attach dialog', async () => {
    api.apiRemotes.mockResolvedValue([])
    api.apiFolderWipeStates.mockResolvedValue([{ remote: 'a', pending: false }, { remote: 'b', pending: true, paths: ['x', 'y'] }])
    const w = mount(VersionRemoteDialog, { props: { visible: true } })
    await flushPromises()
    expect(w.find('[data-test="remote-list-empty"]').text()).toBe('Серверов пока нет. Добавьте адрес, чтобы отправлять версии.')
    expect(w.find('[data-test="folder-wipe-ask"]').text()).toContain('На сервере «b» не осталось ни одной версии.')
    await button(w, 'Позже').trigger('click')
    expect(api.apiAnswerFolderWipe).not.toHaveBeenCalled()

    const folder = { name: 'attached-a', url: '/srv/a', local: true, prefix: 'quorvel/' }
    api.apiRemotes.mockResolvedValue([folder, { name: 'nas', url: 'https://h/r', prefix: 'quorvel/', hasSecret: true }])
    api.apiTestRemote.mockRejectedValue(new VersionError('internal', 'Нет связи.', 500))
    api.apiDeleteRemote.mockResolvedValue(undefined)
    await w.setProps({ refreshKey: 1 })
    await flushPromises()
    const rows = w.findAll('[data-test="remote-row"]')
    await rows[0].find('[data-test="remote-edit"]').trigger('click')
    expect(w.emitted('edit-folder')[0]).toEqual([folder])
    expect(w.find('[data-test="server-form"]').exists()).toBe(false)
    await rows[1].find('[data-test="remote-test"]').trigger('click')
    await flushPromises()
    expect(rows[1].find('[data-test="remote-test-badge"]').text()).toBe('ошибка')
    expect(rows[1].find('[data-test="remote-test-message"]').text()).toBe('Нет связи.')
    await rows[1].find('[data-test="remote-delete"]').trigger('click')
    await flushPromises()
    expect(api.apiDeleteRemote).toHaveBeenCalledWith('nas')
    expect(w.emitted('changed')).toHaveLength(1)
  })
})

describe('VersionAttachDialog', () => {
  it('drops the answer of an inspection overtaken by an edit, and attaches with the suggested name as empty', async () => {
    const first = deferred()
    api.apiAttachPreview.mockReturnValueOnce(first.promise)
    const w = mount(VersionAttachDialog, { props: { visible: true } })
    await w.find('[data-test="attach-folder"]').setValue('/srv/old')
    await w.find('[data-test="attach-inspect"]').trigger('click')
    await w.find('[data-test="attach-folder"]').setValue('/srv/new')
    first.resolve({ folder: '/srv/old', name: 'attached-old', empty: true, paths: [] })
    await flushPromises()
    expect(w.find('[data-test="attach-record-folder"]').exists()).toBe(false)

    api.apiAttachPreview.mockResolvedValueOnce({
      folder: '/srv/new',
      name: 'attached-new',
      empty: false,
      paths: [{ path: 'Книга', versions: 3, local: 'different' }],
    })
    await w.find('[data-test="attach-inspect"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="attach-path"]').text()).toContain('3 версии · другая')
    await w.find('[data-test="attach-mode-replace"]').setValue()
    expect(w.find('[data-test="attach-submit"]').attributes('disabled')).toBeDefined()
    await w.find('[data-test="attach-confirm"]').setValue(true)
    api.apiAttach.mockResolvedValue({})
    await w.find('[data-test="attach-submit"]').trigger('click')
    await flushPromises()
    expect(api.apiAttach).toHaveBeenCalledWith('/srv/new', '', 'replace')
    expect(w.emitted('attached')).toHaveLength(1)
  })

  it.each([
    ['an open document cannot be saved', 'Не удалось сохранить открытые файлы: x.', null, false],
    ['the replacement fails midway', '', new VersionError('internal', 'Сбой.', 500), true],
    ['the replacement succeeds', '', null, true],
  ])('replacing saves open documents first and reads the books again after: %s', async (_, unsaved, failure, sent) => {
    api.apiAttachPreview.mockResolvedValue({
      folder: '/srv/a',
      name: 'attached-a',
      paths: [{ path: 'Книга', versions: 1, local: 'different' }, { path: 'Роща', versions: 2, local: 'missing' }],
    })
    if (failure) api.apiAttach.mockRejectedValue(failure)
    else api.apiAttach.mockResolvedValue({ remote: 'attached-a', paths: ['Книга', 'Роща'], replaced: ['Книга', 'Роща'] })
    const beforeRewrite = vi.fn().mockResolvedValue(unsaved)
    const afterRewrite = vi.fn().mockResolvedValue()
    const w = mount(VersionAttachDialog, { props: { visible: true, beforeRewrite, afterRewrite } })
    await w.find('[data-test="attach-folder"]').setValue('/srv/a')
    await w.find('[data-test="attach-inspect"]').trigger('click')
    await flushPromises()
    await w.find('[data-test="attach-mode-replace"]').setValue()
    await w.find('[data-test="attach-confirm"]').setValue(true)
    await w.find('[data-test="attach-submit"]').trigger('click')
    await flushPromises()
    expect(api.apiAttach).toHaveBeenCalledTimes(sent ? 1 : 0)
    if (sent) expect(beforeRewrite.mock.invocationCallOrder[0]).toBeLessThan(api.apiAttach.mock.invocationCallOrder[0])
    expect(afterRewrite.mock.calls).toEqual(sent ? [[['Книга', 'Роща']]] : [])
    expect(!!w.emitted('attached')).toBe(sent && !failure)
    if (!sent || failure) expect(w.find('[data-test="attach-alert"]').text()).toBe(unsaved || 'Сбой.')
  })

  it('changing a folder server whose folder is away renames it only', async () => {
    api.apiAttachPreview.mockRejectedValue(new VersionError('not_found', 'Нет папки.', 404))
    api.apiRenameRemote.mockResolvedValue({})
    const w = mount(VersionAttachDialog, {
      props: { visible: true, editing: { name: 'attached-a', url: '/srv/a', prefix: 'quorvel/', local: true } },
    })
    await flushPromises()
    expect(w.find('[data-test="attach-alert"]').text()).toContain('Папка сейчас недоступна')
    await w.find('[data-test="attach-name"]').setValue('knigi')
    await w.find('[data-test="attach-save"]').trigger('click')
    await flushPromises()
    expect(api.apiUpdateRemote).not.toHaveBeenCalled()
    expect(api.apiRenameRemote).toHaveBeenCalledWith('attached-a', 'knigi')
    expect(w.emitted('changed')).toHaveLength(1)
    expect(w.emitted('attached')).toHaveLength(1)
  })
})

describe('VersionAutosaveDialog', () => {
  it('keeps settings it does not list and refuses an empty interval before sending', async () => {
    api.apiAutosaveSettings.mockResolvedValue({ enabled: false, intervalMinutes: 60, thresholdKB: 20, books: ['Старая'] })
    api.apiRemotes.mockResolvedValue([{ name: 'nas' }])
    api.apiSetAutosaveSettings.mockImplementation((s) => Promise.resolve(s))
    const w = mount(VersionAutosaveDialog, { props: { visible: true, books: ['Книга'] } })
    await flushPromises()
    await w.find('[data-test="autosave-interval"]').setValue('')
    await w.find('form').trigger('submit')
    expect(w.find('[data-test="autosave-alert"]').text()).toBe('Интервал и порог нужно записать числом.')
    expect(api.apiSetAutosaveSettings).not.toHaveBeenCalled()

    await w.find('[data-test="autosave-interval"]').setValue('10080')
    await w.find('[data-test="autosave-book"]').setValue(true)
    await w.find('[data-test="autosave-server"]').setValue(true)
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(api.apiSetAutosaveSettings).toHaveBeenCalledWith({
      enabled: false,
      intervalMinutes: 10080,
      thresholdKB: 20,
      books: ['Старая', 'Книга'],
      autoPush: false,
      pushServers: ['nas'],
    })
    expect(w.emitted('close')).toHaveLength(1)
  })
})
