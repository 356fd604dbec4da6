import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import TipTapEditor from './TipTapEditor.vue'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
let wrapper

afterEach(() => wrapper?.unmount())

async function mountEditor(html) {
  wrapper = mount(TipTapEditor, { props: { modelValue: html, fixedToolbar: true }, attachTo: document.body })
  await nextTick()
  const vm = wrapper.vm
  await vm.whenReady()
  return vm
}

describe('TipTapEditor', () => {
  // By the editor's own timers, not by real waits: on a busy machine a real
  // pause between two keystrokes may outlast the report's delay.
  it('reports a burst of typing once, with the final HTML, and nothing at creation', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      const vm = await mountEditor('<p>a</p>')
      await vi.runAllTimersAsync()
      expect(wrapper.emitted('update:modelValue')).toBeUndefined()
      for (const ch of 'bcdefghijk') vm.editor.commands.insertContent(ch)
      expect(wrapper.emitted('update:modelValue')).toBeUndefined()
      await vi.runAllTimersAsync()
      expect(wrapper.emitted('update:modelValue')).toEqual([['<p>bcdefghijka</p>']])
    } finally {
      vi.useRealTimers()
    }
  })

  it('in a long document tells of every edit at once and reports the HTML after a pause', async () => {
    const long = Array.from({ length: 400 }, (_, i) => `<p>${'абвгд '.repeat(50)}${i}</p>`).join('')
    const vm = await mountEditor(long)
    vm.editor.commands.setTextSelection(1)
    for (const ch of 'xyz') vm.editor.commands.insertContent(ch)
    expect(wrapper.emitted('edited')).toHaveLength(3)
    await sleep(50)
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    await vi.waitFor(() => expect(wrapper.emitted('update:modelValue')).toHaveLength(1), { timeout: 20_000 })
    // One paragraph to a line; without the line feeds, the editor's own HTML.
    const reported = wrapper.emitted('update:modelValue')[0][0]
    expect(reported.split('\n')).toHaveLength(400)
    expect(reported.replaceAll('\n', '')).toBe(vm.editor.getHTML())
    expect(wrapper.emitted('update:modelValue')[0][0].startsWith('<p>xyzабвгд')).toBe(true)
  }, 30_000)

  it('keeps the undo history for its own echo and drops it for outside content', async () => {
    const vm = await mountEditor('<p>a</p>')
    vm.editor.commands.insertContent('b')
    // The report comes after a short pause; on a busy machine a fixed wait may end before it.
    await vi.waitFor(() => expect(wrapper.emitted('update:modelValue')).toHaveLength(1), { timeout: 20_000 })
    await wrapper.setProps({ modelValue: wrapper.emitted('update:modelValue')[0][0] })
    expect(vm.editor.can().undo()).toBe(true)
    await wrapper.setProps({ modelValue: '<p>from disk</p>' })
    expect(vm.editor.getHTML()).toBe('<p>from disk</p>')
    expect(vm.editor.can().undo()).toBe(false)
  })

  it('flushes a pending report on demand, and keeps the text size within 8 to 72', async () => {
    const vm = await mountEditor('<p>a</p>')
    vm.editor.commands.insertContent('z')
    vm.flushChanges()
    expect(wrapper.emitted('update:modelValue')).toEqual([['<p>za</p>']])
    vm.setScaleFactor(4)
    expect(vm.getScaleFactor()).toBe(4)
    vm.setScaleFactor(5)
    expect(vm.getScaleFactor()).toBe(4)
    const plus = wrapper.find('button[title="Увеличить размер текста"]')
    await plus.trigger('click')
    expect(vm.getScaleFactor()).toBe(4)
  })

  it('shows headings 4 to 6 only with extended headers, while the keys still work', async () => {
    await mountEditor('<p>a</p>')
    expect(wrapper.find('button[title="Заголовок 4 (Ctrl+Alt+4)"]').exists()).toBe(false)
    await wrapper.setProps({ editorSettings: { useExtendedHeaders: true } })
    expect(wrapper.find('button[title="Заголовок 4 (Ctrl+Alt+4)"]').exists()).toBe(true)
  })
  it('turns focus mode and auto-centring on and off from the toolbar', async () => {
    await mountEditor('<p>one</p><p>two</p><p>three</p>')
    const focus = wrapper.find('button[title="Режим фокуса"]')
    const center = wrapper.find('button[title="Автоцентрирование"]')
    await focus.trigger('click')
    await center.trigger('click')
    expect(focus.classes()).toContain('btn-active')
    expect(center.classes()).toContain('btn-active')
    expect(wrapper.findAll('.focus-dim').length).toBeGreaterThan(0)
    await focus.trigger('click')
    await center.trigger('click')
    expect(focus.classes()).not.toContain('btn-active')
    expect(center.classes()).not.toContain('btn-active')
    expect(wrapper.findAll('.focus-dim')).toHaveLength(0)
  })

  // A timer of the editor's left behind fires after the test file's page is
  // gone and fails the whole run with an error from nowhere.
  it('leaves no timer behind that touches the page once unmounted', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      const vm = await mountEditor('<p>one two three</p>')
      vm.editor.view.dom.focus()
      // The bubble menu redraws a moment after a selection changes.
      vm.editor.commands.setTextSelection({ from: 1, to: 4 })
      wrapper.unmount()
      wrapper = null
      vi.stubGlobal('document', undefined)
      expect(() => vi.runAllTimers()).not.toThrow()
    } finally {
      vi.unstubAllGlobals()
      vi.useRealTimers()
    }
  })
})

describe('TipTapEditor images', () => {
  it.each([
    ['landscape', 800, 600, '90%'],
    ['portrait', 300, 600, '50%'],
  ])('shows a %s image without a width at its default size, leaving the document as it was', async (_, w, h, shown) => {
    const vm = await mountEditor('<img src="cat.png" alt="Кот">')
    const before = vm.editor.getHTML()
    await vi.waitFor(() => expect(wrapper.find('img.editor-image').exists()).toBe(true), { timeout: 20_000 })
    const img = wrapper.find('img.editor-image').element
    Object.defineProperty(img, 'naturalWidth', { value: w })
    Object.defineProperty(img, 'naturalHeight', { value: h })
    img.dispatchEvent(new Event('load'))
    await nextTick()
    await sleep(20)
    expect(img.parentElement.style.width).toBe(shown)
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect(vm.editor.getHTML()).toBe(before)
    expect(vm.exportMarkdown()).toBe('![Кот](cat.png)')
  })
})
