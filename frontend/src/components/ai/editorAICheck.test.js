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

// A checked range that holds images and other things without text: the
// correction changes the text only; everything else stays where it was, and
// one undo brings the passage back as it was.
describe('a correction changes text only', () => {
  const IMG = '<img class="editor-image" src="/api/files/read?path=a%2F.b.html%2Fx.png" style="text-align: center;" data-align="center">'

  async function applyToAll(html, corrected) {
    const vm = await mountEditor(html)
    const end = vm.editor.state.doc.content.size
    select(vm, 1, end - 1)
    vm.checkTextWithAI()
    const [[passage]] = checks()
    vm.handleAICheckResults({ original: passage.text, corrected, ...passage })
    await nextTick()
    await wrapper.find('[data-test="ai-check-apply"]').trigger('click')
    return vm
  }

  it.each([
    ['an image between paragraphs stays between them',
      `<p>Мама мыла раму раму.</p>${IMG}<p>Второй абзац абзац.</p>`, 'Мама мыла раму.\n\nВторой абзац.',
      `<p>Мама мыла раму.</p>${IMG}<p>Второй абзац.</p>`],
    ['paragraphs joined across an image stay apart, their text corrected',
      `<p>Раз раз</p>${IMG}<p>два.</p>`, 'Раз два.',
      `<p>Раз </p>${IMG}<p>два.</p>`],
    ['images at both ends of the range stay',
      `${IMG}<p>Текст текст.</p>${IMG}`, 'Текст.',
      `${IMG}<p>Текст.</p>${IMG}`],
    ['a line break and marks around changed text stay',
      '<p>Это <strong>важный</strong> текст текст.<br>Вторая строка.</p>', 'Это важный текст.Вторая строка!',
      '<p>Это <strong>важный</strong> текст.<br>Вторая строка!</p>'],
    ['a heading stays a heading, a list a list',
      '<h2>Глава адин</h2><ul><li><p>пунк</p></li></ul>', 'Глава один\n\nпункт',
      '<h2>Глава один</h2><ul><li><p>пункт</p></li></ul>'],
    ['two neighbouring paragraphs the correction joins become one',
      '<p>Раз</p><p>два</p>', 'Раз два.',
      '<p>Раз два.</p>'],
    ['a paragraph the correction splits becomes two, the image kept',
      `<p>Раз. Два.</p>${IMG}<p>Три.</p>`, 'Раз.\n\nДва!\n\nТри.',
      `<p>Раз.</p><p>Два!</p>${IMG}<p>Три.</p>`],
    ['a correction with markup in it is text',
      `<p>a, b</p>${IMG}<p>c</p>`, 'a < b &\n\nc',
      `<p>a &lt; b &amp;</p>${IMG}<p>c</p>`],
  ])('%s', async (_, html, corrected, want) => {
    const vm = await applyToAll(html, corrected)
    expect(vm.editor.getHTML()).toBe(want)
    expect(dialog().exists()).toBe(false)
    vm.editor.commands.undo()
    expect(vm.editor.getHTML()).toBe(html)
  })

  it.each([
    `<p>Раз</p><img src="x.png"><p>Два <strong>жирно</strong><br>строка</p><ul><li><p>пункт</p></li><li><p>ещё</p></li></ul><hr><p>конец</p>`,
    '<h1>Заголовок</h1><blockquote><p>цитата</p></blockquote><pre><code>код\nещё</code></pre>',
  ])('reads the passage of every range as the check sends it: %s', async (html) => {
    const { passageMap } = await import('./aiCheck.js')
    const vm = await mountEditor(html)
    const { doc } = vm.editor.state
    for (let from = 0; from < doc.content.size; from++) {
      for (let to = from + 1; to <= doc.content.size; to++) {
        expect(passageMap(doc, from, to).text).toBe(doc.textBetween(from, to, '\n\n'))
      }
    }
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
