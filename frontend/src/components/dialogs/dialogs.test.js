import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import LinkDialog from './LinkDialog.vue'
import StatisticsDialog from './StatisticsDialog.vue'
import ClipboardHistoryDialog from './ClipboardHistoryDialog.vue'

let wrapper
afterEach(() => wrapper?.unmount())

describe('LinkDialog', () => {
  it('submits the address as typed, then closes', async () => {
    wrapper = mount(LinkDialog, { props: { visible: true, initialUrl: 'http://a' }, attachTo: document.body })
    expect(wrapper.text()).toContain('Добавить ссылку')
    const input = wrapper.get('[data-test="link-url"]')
    expect(input.element.value).toBe('http://a')
    await input.setValue('http://b_c?q=(1)')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('submit')).toEqual([['http://b_c?q=(1)']])
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('follows initialUrl while shown and closes on Escape', async () => {
    wrapper = mount(LinkDialog, { props: { visible: true, isEditing: true } })
    expect(wrapper.text()).toContain('Редактировать ссылку')
    await wrapper.setProps({ initialUrl: 'http://x' })
    expect(wrapper.get('[data-test="link-url"]').element.value).toBe('http://x')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})

describe('StatisticsDialog', () => {
  it('shows every count and their sum', () => {
    wrapper = mount(StatisticsDialog, { props: { visible: true, stats: { dashes: 2, replacedQuotes: 3, normalizedEmdashes0: 7, lineBreaksAroundDialogue: 9 } } })
    expect(wrapper.get('[data-test="stat-dashes"]').text()).toBe('2')
    expect(wrapper.get('[data-test="stat-doubleCapitals"]').text()).toBe('0')
    expect(wrapper.get('[data-test="stat-total"]').text()).toBe('5')
  })
})

describe('clipboard history', () => {
  let store
  beforeEach(async () => {
    localStorage.clear()
    vi.resetModules()
    store = await import('../../stores/clipboardHistory.js')
  })

  it('keeps ten distinct entries, newest first', () => {
    store.addToClipboardHistory('text')
    store.addToClipboardHistory(' text ')
    store.addToClipboardHistory('   ')
    for (let i = 1; i <= 10; i++) store.addToClipboardHistory(`t${i}`)
    const items = store.useClipboardHistory().items
    expect(items).toHaveLength(10)
    expect(items[0]).toBe('t10')
    expect(items).not.toContain(' text ')
    expect(JSON.parse(localStorage.getItem('tiptap-clipboard-history'))).toEqual(items)
  })

  it('reloads when another window changes the list', () => {
    localStorage.setItem('tiptap-clipboard-history', JSON.stringify(['из другого окна', '', 5]))
    window.dispatchEvent(new StorageEvent('storage', { key: 'tiptap-clipboard-history' }))
    expect(store.useClipboardHistory().items).toEqual(['из другого окна'])
  })

  it('reads a broken stored value as empty', () => {
    localStorage.setItem('tiptap-clipboard-history', '{nope')
    expect(store.loadClipboardHistory()).toEqual([])
  })

  it('turns an entry into plain paragraphs', () => {
    expect(store.textToParagraphs('a\n\n**b**')).toEqual([
      { type: 'paragraph', content: [{ type: 'text', text: 'a' }] },
      { type: 'paragraph' },
      { type: 'paragraph', content: [{ type: 'text', text: '**b**' }] },
    ])
  })

  it('dialog lists previews and answers select and clear', async () => {
    const long = `${'слово '.repeat(20)}\n\nконец`
    wrapper = mount(ClipboardHistoryDialog, { props: { visible: true, items: [long, 'b'] } })
    const lines = wrapper.findAll('[data-test="clipboard-item"]')
    const flat = `${'слово '.repeat(20)}конец`
    expect(lines[0].text()).toBe(`1. ${flat.slice(0, 80)}…`)
    expect(lines[0].attributes('title')).toBe(long)
    await lines[1].trigger('click')
    await wrapper.get('[data-test="clipboard-clear"]').trigger('click')
    expect(wrapper.emitted('select')).toEqual([['b']])
    expect(wrapper.emitted('clear')).toHaveLength(1)
    await wrapper.setProps({ items: [] })
    expect(wrapper.text()).toContain('История буфера обмена пуста')
  })
})
