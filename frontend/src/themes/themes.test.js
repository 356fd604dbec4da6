import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { applyEditorTheme, choiceFromSession, loadTheme, setThemeLoaders, THEME_CHOICE_KEY } from './index.js'
import EditorThemePicker from '../components/editor/EditorThemePicker.vue'

const rootVar = (name) => document.documentElement.style.getPropertyValue(name)

beforeEach(() => localStorage.clear())
afterEach(() => setThemeLoaders(null))

describe('editor themes', () => {
  it('has six themes with all 22 variables', async () => {
    for (const mode of ['light', 'dark']) {
      for (const name of ['default', 'spacegray', 'daisy']) {
        const theme = await loadTheme(mode, name)
        expect(Object.keys(theme.variables)).toHaveLength(22)
      }
    }
    expect((await loadTheme('dark', 'spacegray')).name).toBe('Spacegray Dark')
  })

  it('falls back to the mode\'s default theme, and to the built-in one when that fails too', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    setThemeLoaders({
      './dark/default.theme.js': async () => ({ default: { name: 'Default Dark', variables: { '--editor-bg': '#333' } } }),
      './dark/daisy.theme.js': async () => {
        throw new Error('chunk failed')
      },
    })
    expect((await loadTheme('dark', 'daisy')).name).toBe('Default Dark')
    expect(error).toHaveBeenCalledWith('Failed to load theme daisy for dark:', expect.any(Error))
    const fallback = await loadTheme('light', 'default')
    expect(fallback.name).toBe('Default Light')
    expect(fallback.variables['--editor-dialog-text']).toBeUndefined()
    expect(fallback.variables['--link-color']).toBe('#0066cc')
    error.mockRestore()
  })

  it('applies variables and leaves those the new theme lacks', async () => {
    document.documentElement.style.setProperty('--editor-dialog-text', '#123456')
    setThemeLoaders({ './light/x.theme.js': async () => ({ default: { name: 'X', variables: { '--editor-bg': '#abcdef' } } }) })
    await applyEditorTheme('light', 'x')
    expect(rootVar('--editor-bg')).toBe('#abcdef')
    expect(rootVar('--editor-dialog-text')).toBe('#123456')
  })

  it.each([
    [{ editorThemeVariants: { light: 'daisy', dark: 'spacegray' } }, { light: 'daisy', dark: 'spacegray' }],
    [{ theme: 'dark', editorTheme: 'daisy' }, { light: 'default', dark: 'daisy' }],
    [{ theme: 'dark' }, null],
  ])('reads the session %j', (session, want) => expect(choiceFromSession(session)).toEqual(want))

  it('choosing a theme of the other page theme switches the page theme and reports the whole choice', async () => {
    const wrapper = mount(EditorThemePicker, { props: { theme: 'light', themeNames: { light: 'daisy', dark: 'default' } } })
    await flushPromises()
    await wrapper.find('[data-test="editor-theme-list"]').trigger('click')
    expect(wrapper.text()).toContain('Светлые темы:')
    expect(wrapper.text()).toContain('✓ Daisy Light')
    await wrapper.find('[data-theme-choice="dark/spacegray"]').trigger('click')
    expect(wrapper.emitted('update:theme')).toEqual([['dark']])
    expect(wrapper.emitted('update:themeNames')).toEqual([[{ light: 'daisy', dark: 'spacegray' }]])
    expect(JSON.parse(localStorage.getItem(THEME_CHOICE_KEY))).toEqual({ light: 'daisy', dark: 'spacegray' })
    await wrapper.setProps({ theme: 'dark' })
    await flushPromises()
    expect(rootVar('--editor-bg')).toBe('#2b303b')
    await wrapper.setProps({ theme: 'light' })
    await flushPromises()
    expect(rootVar('--editor-bg')).toBe('#ffffff')
    wrapper.unmount()
  })
})
