import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import NewLinkDialog from './NewLinkDialog.vue'

function make(props = {}) {
  return mount(NewLinkDialog, { props: { visible: true, folderPath: 'Книги/Лес', ...props } })
}

describe('NewLinkDialog', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(1700000000123)
  })
  afterEach(() => vi.useRealTimers())

  it('shows its texts and the folder', () => {
    const w = make()
    expect(w.text()).toContain('Новая ссылка')
    expect(w.text()).toContain('Скачать веб-страницу в папку: Книги/Лес')
    expect(w.find('code').text()).toBe('Книги/Лес')
    expect(w.text()).toContain('URL страницы')
    expect(w.text()).toContain('С картинками')
    expect(w.find('[data-test=start]').text()).toBe('Скачать контент')
    expect(w.find('[data-test=message]').exists()).toBe(false)
    expect(make({ visible: false }).find('[data-test=new-link-dialog]').exists()).toBe(false)
  })

  it.each([
    ['', false],
    ['   ', false],
    ['example.com/page', false],
    ['/relative', false],
    ['https://example.com/a', true],
    ['  http://example.com  ', true],
  ])('accepts only absolute addresses: %j -> %s', async (text, ok) => {
    const w = make()
    await w.find('[data-test=url]').setValue(text)
    expect(w.find('[data-test=start]').attributes('disabled') === undefined).toBe(ok)
    await w.find('[data-test=url]').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('download') !== undefined).toBe(ok)
  })

  it('starts a capture with the trimmed address, the switch and a time identifier', async () => {
    const w = make()
    await w.find('[data-test=url]').setValue('  https://example.com/a  ')
    await w.find('[data-test=with-images]').setValue(true)
    // (a url field's value is already stripped of outer blanks by the browser)
    expect(w.emitted('update:url').at(-1)).toEqual([w.find('[data-test=url]').element.value])
    expect(w.emitted('update:withImages').at(-1)).toEqual([true])
    await w.find('[data-test=start]').trigger('click')
    expect(w.emitted('update:isDownloading')).toEqual([[true]])
    expect(w.emitted('update:status')).toEqual([['Подключение...']])
    expect(w.emitted('update:error')).toEqual([['']])
    expect(w.emitted('download')).toEqual([['https://example.com/a', true, '1700000000123']])
  })

  it('locks its fields while a capture runs and shows progress or the error', async () => {
    const w = make({ url: 'https://example.com', isDownloading: true, status: 'Загрузка страницы...' })
    expect(w.find('[data-test=url]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test=with-images]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test=start]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test=start]').text()).toBe('Идет скачивание…')
    expect(w.find('[data-test=message]').classes()).toContain('alert-info')
    expect(w.find('[data-test=spinner]').exists()).toBe(true)
    expect(w.find('[data-test=message]').text()).toBe('Загрузка страницы...')
    await w.find('[data-test=url]').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('download')).toBeUndefined()

    await w.setProps({ isDownloading: false, error: 'HTTP 404: 404 Not Found' })
    expect(w.find('[data-test=message]').classes()).toContain('alert-error')
    expect(w.find('[data-test=spinner]').exists()).toBe(false)
    expect(w.find('[data-test=message]').text()).toBe('HTTP 404: 404 Not Found')
    await w.find('[data-test=close]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('takes new values from its props', async () => {
    const w = make({ url: 'https://a.example' })
    expect(w.find('[data-test=url]').element.value).toBe('https://a.example')
    await w.setProps({ url: '', withImages: true })
    await nextTick()
    expect(w.find('[data-test=url]').element.value).toBe('')
    expect(w.find('[data-test=with-images]').element.checked).toBe(true)
  })
})
