import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import SettingsDialog from './SettingsDialog.vue'
import AppEnvDialog from './AppEnvDialog.vue'
import { customColorStart, formFromSettings, recordFromForm, RULES } from './settingsForm.js'
import { envChanges, normaliseEnv } from './appEnvForm.js'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
})

const allOn = Object.fromEntries(RULES.map(([k]) => [k, true]))

describe('editor settings', () => {
  const stored = {
    font: 'Georgia, serif',
    useRules: false,
    rules: { ...allOn, openingQuotes: false },
    useRulesMarkdown: true,
    rulesMarkdown: { ...allOn, doubleSpaceToDot: false },
  }

  it('saves the markdown group on its own keys and passes the ordinary group on unchanged', async () => {
    wrapper = mount(SettingsDialog, { props: { settings: stored, markdown: true } })
    expect(wrapper.find('[data-test="rules-title"]').text()).toBe('Правила оформления текста — markdown-файлы')
    expect(wrapper.find('[data-rule="doubleSpaceToDot"]').element.checked).toBe(false)
    await wrapper.find('[data-rule="spaceAfterPunct"]').setValue(false)
    await wrapper.find('[data-test="settings-save"]').trigger('click')
    const [record] = wrapper.emitted('save')[0]
    expect(record.useRules).toBe(false)
    expect(record.rules).toEqual(stored.rules)
    expect(record.useRulesMarkdown).toBe(true)
    expect(record.rulesMarkdown).toEqual({ ...allOn, doubleSpaceToDot: false, spaceAfterPunct: false })
    expect(record.font).toBe('Georgia, serif')
  })

  it('edits the ordinary group for an ordinary document and keeps the markdown one', () => {
    const form = formFromSettings(stored, false)
    form.useRulesGroup = true
    const record = recordFromForm(form, stored, false)
    expect(record.useRules).toBe(true)
    expect(record.rules.openingQuotes).toBe(false)
    expect(record.useRulesMarkdown).toBe(true)
    expect(record.rulesMarkdown).toBe(stored.rulesMarkdown)
  })

  it('fills the defaults: rules missing from the record are on, markdown rules off as a group', () => {
    const form = formFromSettings({ rules: { openingQuotes: false } }, false)
    expect(form).toMatchObject({ autoSave: true, font: '', fontScale: 1, defaultAlign: 'left', indentSize: 3, useRulesGroup: true })
    expect(form.rulesGroup).toEqual({ ...allOn, openingQuotes: false })
    expect(formFromSettings({}, true).useRulesGroup).toBe(false)
    // The markdown record keeps useRules true when the stored record had none.
    expect(recordFromForm(formFromSettings({}, true), {}, true).useRules).toBe(true)
  })

  it.each([
    ['#A1b2C3', '', '#A1b2C3'],
    ['', '#112233', '#112233'],
    ['', '', '#4338ca'],
    ['red', 'rgba(0, 0, 0, 0.5)', '#4338ca'],
  ])('the custom colour starts from %j (page colour %j) as %s', (current, page, want) => {
    expect(customColorStart(current, () => page)).toBe(want)
  })

  it.each([
    ['fontScale', 10, 'Масштаб шрифта должен быть от 0,5 до 4.'],
    ['fontScale', -1, 'Масштаб шрифта должен быть от 0,5 до 4.'],
    ['fontScale', 0, 'Масштаб шрифта должен быть от 0,5 до 4.'],
    ['fontScale', 4.1, 'Масштаб шрифта должен быть от 0,5 до 4.'],
    ['paragraphSpacing', 6, 'Отступ между параграфами должен быть от 0 до 5 em.'],
    ['indentSize', 0, 'Размер отступа должен быть от 1 до 20 символов.'],
  ])('does not offer %s = %s: it says why and refuses to save', async (field, value, text) => {
    wrapper = mount(SettingsDialog, { props: { settings: { useIndentParagraph: true }, markdown: false } })
    await wrapper.find(`[data-field="${field}"]`).setValue(String(value))
    expect(wrapper.find(`[data-test="settings-problem-${field}"]`).text()).toBe(text)
    expect(wrapper.find('[data-test="settings-save"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-test="settings-save"]').trigger('click')
    expect(wrapper.emitted('save')).toBeUndefined()
  })

  it.each([
    ['fontScale', 0.5],
    ['fontScale', 4],
    ['paragraphSpacing', 0],
    ['indentSize', 20],
  ])('takes %s = %s at the edge of its range', async (field, value) => {
    wrapper = mount(SettingsDialog, { props: { settings: { useIndentParagraph: true }, markdown: false } })
    await wrapper.find(`[data-field="${field}"]`).setValue(String(value))
    expect(wrapper.find(`[data-test="settings-problem-${field}"]`).exists()).toBe(false)
    await wrapper.find('[data-test="settings-save"]').trigger('click')
    expect(wrapper.emitted('save')[0][0][field]).toBe(value)
  })

  it('refuses to save with an emptied number field', async () => {
    wrapper = mount(SettingsDialog, { props: { settings: {}, markdown: false } })
    await wrapper.find('[data-field="fontScale"]').setValue('')
    expect(wrapper.find('[data-test="settings-save"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-test="settings-save"]').trigger('click')
    expect(wrapper.emitted('save')).toBeUndefined()
  })
})

describe('.env settings', () => {
  const reply = {
    PORT: '8080',
    DOCUMENTS_DIR: '/lib',
    AI_PROVIDER: 'Mistral',
    USE_AI: 'TRUE',
    AUTO_SAVE: 'true',
    UPDATE_CHECK: 'false',
    POLZA_TOKEN: '********',
  }

  it('reads switches strictly and unknown providers as the automatic choice', () => {
    const loaded = normaliseEnv(reply)
    expect(loaded).toMatchObject({ USE_AI: 'false', AUTO_SAVE: 'true', AI_PROVIDER: '', RUN_BROWSER_ON_STARTUP: 'false', OPENAI_URL: '' })
    expect(envChanges({ ...loaded }, loaded)).toEqual({})
    expect(envChanges({ ...loaded, USE_AI: 'true' }, loaded)).toEqual({ USE_AI: 'true' })
  })

  let calls
  beforeEach(() => {
    calls = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url, init) => {
        calls.push({ url, init })
        if (init?.method === 'PUT') {
          return new Response(JSON.stringify({ ...reply, ...JSON.parse(init.body) }), {
            headers: { 'Content-Type': 'application/json', 'X-Quorvel-Library-Switched': 'true', 'X-Quorvel-Library-Epoch': 'e2' },
          })
        }
        return new Response(JSON.stringify(reply), { headers: { 'Content-Type': 'application/json' } })
      }),
    )
  })

  it('sends only the changed port as the typed text, after the shell agreed', async () => {
    const beforeSave = vi.fn(async () => true)
    wrapper = mount(AppEnvDialog, { props: { beforeSave } })
    await flushPromises()
    await wrapper.find('[data-env-key="PORT"]').setValue('9090')
    await wrapper.find('[data-test="appenv-save"]').trigger('click')
    await flushPromises()
    expect(beforeSave).toHaveBeenCalledWith({ PORT: '9090' })
    const put = calls.find((c) => c.init?.method === 'PUT')
    expect(JSON.parse(put.init.body)).toEqual({ PORT: '9090' })
    const [saved] = wrapper.emitted('saved')[0]
    expect(saved).toMatchObject({ changes: { PORT: '9090' }, librarySwitched: true, libraryEpoch: 'e2' })
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('stays open when the shell says no', async () => {
    wrapper = mount(AppEnvDialog, { props: { beforeSave: async () => false } })
    await flushPromises()
    await wrapper.find('[data-env-key="DOCUMENTS_DIR"]').setValue('/other')
    await wrapper.find('[data-test="appenv-save"]').trigger('click')
    await flushPromises()
    expect(calls.some((c) => c.init?.method === 'PUT')).toBe(false)
    expect(wrapper.emitted('close')).toBeUndefined()
  })

  it('ignores Escape while dirty and closes on the second press of Отмена', async () => {
    wrapper = mount(AppEnvDialog, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-env-key="USE_AI"]').setValue(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toBeUndefined()
    const cancel = wrapper.find('[data-test="appenv-cancel"]')
    await cancel.trigger('click')
    expect(cancel.text()).toBe('Точно отменить?')
    expect(wrapper.emitted('close')).toBeUndefined()
    await cancel.trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('shows the endpoint\'s own failure text and cannot save', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('Forbidden\n', { status: 403 })))
    wrapper = mount(AppEnvDialog)
    await flushPromises()
    expect(wrapper.find('[data-test="appenv-error"]').text()).toBe('Forbidden')
    expect(wrapper.find('[data-test="appenv-save"]').attributes('disabled')).toBeDefined()
  })
})
