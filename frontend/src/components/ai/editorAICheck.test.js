// The AI check inside one editor: starting it, what each answer does, and
// the insertion of a correction as one undoable step.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { TextSelection } from '@tiptap/pm/state'
import TipTapEditor from '../editor/TipTapEditor.vue'

let wrapper
afterEach(() => wrapper?.unmount())

async function mountEditor(html, props = {}) {
  wrapper = mount(TipTapEditor, {
    props: { modelValue: html, fixedToolbar: true, useAI: true, ...props },
    attachTo: document.body,
  })
  await nextTick()
  await wrapper.vm.whenReady()
  return wrapper.vm
}

function select(vm, from, to) {
  const { state } = vm.editor
  vm.editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, from, to)))
}

const altKey = (key) => window.dispatchEvent(new KeyboardEvent('keydown', { key, altKey: true, cancelable: true }))
const checks = () => wrapper.emitted('ai-check') ?? []
const toastText = () => wrapper.find('[data-test="editor-toast"]').text()
const dialog = () => wrapper.find('[data-test="ai-check-dialog"]')

describe('starting a check', () => {
  it('runs on Alt+Y in either layout, once at a time, and not at all while the check is off', async () => {
    const vm = await mountEditor('<p>Первый абзац.</p><p>Второй.</p>')
    select(vm, 1, 7)
    expect(altKey('н')).toBe(false) // the default action is prevented
    expect(checks()).toEqual([[{ from: 1, to: 7, text: 'Первый', isSingleParagraph: true }]])
    altKey('y') // a check is running
    expect(checks()).toHaveLength(1)
    vm.handleAICheckCancelled()
    await nextTick()
    altKey('Y')
    expect(checks()).toHaveLength(2)
    expect(wrapper.find('[data-test="ai-check-button"]').exists()).toBe(true)

    await wrapper.setProps({ useAI: false })
    vm.handleAICheckCancelled()
    altKey('y')
    expect(checks()).toHaveLength(2)
    expect(wrapper.find('[data-test="ai-check-button"]').exists()).toBe(false)
  })

  it('sends nothing without a selection and shows a spinner in place of the button while checking', async () => {
    const vm = await mountEditor('<p>Текст</p>')
    select(vm, 2, 2)
    await wrapper.find('[data-test="ai-check-button"]').trigger('click')
    expect(checks()).toHaveLength(0)
    select(vm, 1, 6)
    await wrapper.find('[data-test="ai-check-button"]').trigger('click')
    expect(checks()).toHaveLength(1)
    const button = wrapper.find('[data-test="ai-check-button"]')
    expect(button.attributes('disabled')).toBeDefined()
    expect(button.find('.loading-spinner').exists()).toBe(true)
  })
})

describe('answers', () => {
  it.each([
    [{ original: 'Текст', corrected: '' }, 'Искин не может обработать текст', 'ai-check-error'],
    [{ original: '', corrected: '', error: 'Text is empty' }, 'Искин не может обработать текст', 'ai-check-error'],
    [{ original: 'Один  два', corrected: 'Один\nдва ' }, 'Отличный текст! Не требует корректировки.', 'ai-check-complete'],
  ])('%j shows a toast and no dialog', async (answer, toast, event) => {
    const vm = await mountEditor('<p>Один два</p>')
    select(vm, 1, 9)
    vm.checkTextWithAI()
    vm.handleAICheckResults({ ...answer, from: 1, to: 9, isSingleParagraph: true })
    await nextTick()
    expect(toastText()).toBe(toast)
    expect(wrapper.emitted(event)).toHaveLength(1)
    expect(dialog().exists()).toBe(false)
  })

  it('opens the dialog for a correction, keeps it through a retry that finds nothing, and closes it on cancel', async () => {
    const vm = await mountEditor('<p>Кот спит</p>')
    select(vm, 1, 9)
    vm.checkTextWithAI()
    vm.handleAICheckResults({ original: 'Кот спит', corrected: 'Кот спит.', from: 1, to: 9, isSingleParagraph: true })
    await nextTick()
    expect(dialog().exists()).toBe(true)
    expect(wrapper.find('[data-test="ai-check-corrected"] .diff-added').text()).toBe('.')

    await wrapper.find('[data-test="ai-check-retry"]').trigger('click')
    expect(checks()[1]).toEqual([{ text: 'Кот спит', from: 1, to: 9, isSingleParagraph: true }])
    expect(wrapper.find('[data-test="ai-check-retry"]').text()).toBe('Проверка...')
    vm.handleAICheckResults({ original: 'Кот спит', corrected: 'Кот спит', from: 1, to: 9, isSingleParagraph: true })
    vm.handleAICheckError('Не удалось выполнить проверку текста')
    await nextTick()
    expect(dialog().exists()).toBe(true)
    expect(wrapper.find('[data-test="ai-check-corrected"]').text()).toBe('Кот спит.')

    await wrapper.find('[data-test="ai-check-cancel"]').trigger('click')
    expect(dialog().exists()).toBe(false)
    expect(vm.editor.getHTML()).toBe('<p>Кот спит</p>')
  })
})

describe('inserting a correction', () => {
  async function applyAnswer(html, from, to, corrected) {
    const vm = await mountEditor(html)
    select(vm, from, to)
    vm.checkTextWithAI()
    const [[passage]] = checks()
    vm.handleAICheckResults({ original: passage.text, corrected, ...passage })
    await nextTick()
    await wrapper.find('[data-test="ai-check-apply"]').trigger('click')
    return vm
  }

  it('puts a single paragraph\'s correction in as text, line breaks as blanks, undone in one step', async () => {
    const vm = await applyAnswer('<p>a &lt; b, ясно</p><p>Дальше</p>', 1, 14, 'a < b &\nясно')
    expect(vm.editor.getHTML()).toBe('<p>a &lt; b &amp; ясно</p><p>Дальше</p>')
    expect(dialog().exists()).toBe(false)
    vm.editor.commands.undo()
    expect(vm.editor.getHTML()).toBe('<p>a &lt; b, ясно</p><p>Дальше</p>')
  })

  it('makes one paragraph per line of a longer correction and leaves no empty paragraph anywhere', async () => {
    const vm = await applyAnswer('<p>Раз</p><p>Два</p><p></p><p>Три</p>', 1, 9, 'Раз!\n\n\nДва!\n\n')
    expect(vm.editor.getHTML()).toBe('<p>Раз!</p><p>Два!</p><p>Три</p>')
    vm.editor.commands.undo()
    expect(vm.editor.getHTML()).toBe('<p>Раз</p><p>Два</p><p></p><p>Три</p>')
  })
})

describe('the event cannot be sent', () => {
  it('shows its own toast and is ready again', async () => {
    const vm = await mountEditor('<p>Текст</p>', { 'onAi-check': () => { throw new Error('no listener') } })
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    select(vm, 1, 6)
    vm.checkTextWithAI()
    await nextTick()
    spy.mockRestore()
    expect(toastText()).toBe('Ошибка при проверке текста')
    expect(wrapper.find('[data-test="ai-check-button"]').attributes('disabled')).toBeUndefined()
  })
})
