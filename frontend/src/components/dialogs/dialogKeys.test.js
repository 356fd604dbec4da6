import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { installDialogKeys, isTopDialog } from './useDialogClose.js'
import FileNameDialog from '../shell/FileNameDialog.vue'
import NewBookDialog from './NewBookDialog.vue'
import ContextMenu from '../shell/ContextMenu.vue'

let uninstall
let wrapper
let pressed
beforeEach(() => {
  uninstall = installDialogKeys(window)
  pressed = []
  document.body.addEventListener('click', (e) => {
    const name = e.target.closest?.('[data-name]')?.dataset.name
    if (name) pressed.push(name)
  })
})
afterEach(() => {
  uninstall()
  wrapper?.unmount()
  wrapper = null
  document.body.replaceWith(document.createElement('body'))
})

// Presses a key on an element the way the browser does: the event bubbles
// and can be cancelled; what is returned tells whether the page took it.
function key(el, name) {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })
  el.dispatchEvent(event)
  return event
}

function page(html) {
  document.body.innerHTML = html
  return (sel) => document.querySelector(sel)
}

const modal = (inner, attrs = '') => `<div class="modal modal-open" ${attrs}><div class="modal-box">${inner}</div></div>`
const button = (name, label, attrs = '') => `<button type="button" data-name="${name}" ${attrs}>${label}</button>`

describe('Escape', () => {
  it.each([
    ['presses Отмена', modal(button('x', '✕') + `<div class="modal-action">${button('close', 'Закрыть')}${button('cancel', 'Отмена')}</div>`), ['cancel']],
    ['presses Закрыть without Отмена', modal(button('x', '✕') + `<div class="modal-action">${button('close', 'Закрыть')}</div>`), ['close']],
    ['presses the corner ✕ without either', modal(button('x', '✕') + `<div class="modal-action">${button('go', 'Сравнить', 'class="btn-primary"')}</div>`), ['x']],
    ['presses the marked button first', modal(`<div class="modal-action">${button('cancel', 'Отмена')}${button('later', 'Позже', 'data-dialog-cancel')}</div>`), ['later']],
    ['leaves a busy dialog open', modal(button('x', '✕', 'disabled') + `<div class="modal-action">${button('cancel', 'Отмена', 'disabled')}${button('close', 'Закрыть')}</div>`), []],
    ['closes only the top of nested dialogs', modal(`${button('outer', 'Отмена')}${modal(button('inner', 'Отмена'))}`), ['inner']],
    ['closes a question before its dialog', modal(`<div data-dialog-layer>${button('q', 'Отмена')}</div><div class="modal-action">${button('close', 'Закрыть')}</div>`), ['q']],
    ['closes the later of two sibling dialogs', modal(button('first', 'Отмена')) + modal(button('second', 'Отмена')), ['second']],
    ['leaves a dialog with keys of its own alone', modal(button('cancel', 'Отмена'), 'data-dialog-keys="own"'), []],
  ])('%s', (_, html, expected) => {
    page(html)
    key(document.body, 'Escape')
    expect(pressed).toEqual(expected)
  })

  it('lets a field that used Escape keep it', () => {
    const $ = page(modal(`<input id="f">${button('cancel', 'Отмена')}`))
    $('#f').addEventListener('keydown', (e) => e.preventDefault())
    key($('#f'), 'Escape')
    expect(pressed).toEqual([])
  })
})

describe('Enter', () => {
  const dialog = (fields, primaries = button('ok', 'Создать', 'class="btn btn-primary"')) =>
    modal(`${fields}<div class="modal-action">${button('cancel', 'Отмена', 'class="btn"')}${primaries}</div>`)

  it.each([
    ['confirms from a one-line field', dialog('<input id="t">'), '#t', ['ok']],
    ['confirms with nothing focused', dialog(''), 'body', ['ok']],
    ['does nothing with two primary buttons', dialog('<input id="t">', button('a', 'А', 'class="btn-primary"') + button('b', 'Б', 'class="btn-primary"')), '#t', []],
    ['does nothing while the primary is disabled', dialog('<input id="t">', button('ok', 'Создать', 'class="btn-primary" disabled')), '#t', []],
    ['keeps a new line in a multi-line field', dialog('<textarea id="t"></textarea>'), '#t', []],
    ['leaves a focused button to itself', dialog(button('other', 'Добавить', 'id="t"')), '#t', []],
    ['leaves a form to submit itself', dialog('<form><input id="t"></form>'), '#t', []],
    ['ignores primary buttons outside the button row', dialog('<input id="t">' + button('pick', 'Добавить', 'class="btn-primary"')), '#t', ['ok']],
  ])('%s', (_, html, target, expected) => {
    const $ = page(html)
    key($(target), 'Enter')
    expect(pressed).toEqual(expected)
  })

  it('goes to the dialog, not to the text behind it', () => {
    const $ = page(`<div id="editor" contenteditable="true"></div>` + modal(`<div class="modal-action">${button('save', 'Сохранить', 'class="btn-primary"')}</div>`))
    let typed = 0
    $('#editor').addEventListener('keydown', () => typed++)
    const enter = key($('#editor'), 'Enter')
    const escape = key($('#editor'), 'Escape')
    expect(pressed).toEqual(['save'])
    expect(typed).toBe(0)
    expect(enter.defaultPrevented && escape.defaultPrevented).toBe(true)
  })

  it('leaves keys alone with no dialog open, and with a modifier', () => {
    const $ = page(`<input id="t">` + button('ok', 'OK', 'class="btn-primary"'))
    expect(key($('#t'), 'Enter').defaultPrevented).toBe(false)
    page(modal(`<div class="modal-action">${button('ok', 'OK', 'class="btn-primary"')}</div>`))
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true }))
    expect(pressed).toEqual([])
  })
})

describe('Tab', () => {
  const tab = (el, shift = false) => {
    const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true })
    el.dispatchEvent(event)
    return event
  }
  const focused = () => document.activeElement?.id || document.activeElement?.tagName
  // Behind: a field of the page; the dialog: a field, a check box, a busy
  // button, one taken out of the order, a hidden one, and its button row.
  const behind = '<input id="page"><div id="editor" contenteditable="true" tabindex="0"></div>'
  const dialog = modal(
    '<button id="x">✕</button><input id="name"><input id="tick" type="checkbox">' +
      '<button id="busy" disabled>Сохранить</button><button id="skip" tabindex="-1">—</button>' +
      '<div style="display: none"><button id="hidden">Ещё</button></div>' +
      '<div class="modal-action"><button id="cancel">Отмена</button><button id="ok">Создать</button></div>',
  )

  it.each([
    ['from the last control to the first', 'ok', false, 'x'],
    ['back from the first to the last', 'x', true, 'ok'],
    ['to the next, past the busy, the skipped and the hidden', 'tick', false, 'cancel'],
    ['into the dialog from the page behind it', 'page', false, 'x'],
    ['into the dialog from the text behind it, backwards', 'editor', true, 'ok'],
  ])('moves %s', (_, from, shift, to) => {
    const $ = page(behind + dialog)
    $(`#${from}`).focus()
    expect(tab($(`#${from}`), shift).defaultPrevented).toBe(true)
    expect(focused()).toBe(to)
  })

  it.each([
    ['a question over its dialog', modal(`<button id="a">А</button><div data-dialog-layer><button id="q1">Отмена</button><button id="q2">Удалить</button></div>`), 'q2', ['q1', 'q2', 'q1']],
    ['the later of two dialogs', modal('<button id="a">А</button>') + modal('<button id="b1">Б</button><button id="b2">В</button>'), 'a', ['b1', 'b2', 'b1']],
    ['a dialog of the editor above the page’s', modal('<button id="a">А</button>') + '<div data-focus-trap><input id="e1"><button id="e2">Закрыть</button></div>', 'a', ['e1', 'e2', 'e1']],
    ['the chosen one of a group of radio buttons', modal('<input id="r1" type="radio" name="g"><input id="r2" type="radio" name="g" checked><button id="b">OK</button>'), 'b', ['r2', 'b', 'r2']],
  ])('keeps the focus in %s', (_, html, from, path) => {
    const $ = page(behind + html)
    $(`#${from}`).focus()
    const seen = []
    for (let i = 0; i < path.length; i++) {
      tab(document.activeElement)
      seen.push(focused())
    }
    expect(seen).toEqual(path)
  })

  it('leaves Tab alone with no dialog open and while a context menu is open', () => {
    const $ = page(behind)
    expect(tab($('#page')).defaultPrevented).toBe(false)
    page(behind + dialog + '<div role="menu"><button id="m">Пункт</button></div>')
    expect(tab(document.getElementById('m')).defaultPrevented).toBe(false)
  })
})

describe('the page’s dialogs', () => {
  it('the name dialog confirms once on Enter and cancels on Escape', async () => {
    const dialog = { mode: 'new-file', folder: 'Книга', name: 'глава', busy: false }
    wrapper = mount(FileNameDialog, { props: { dialog }, attachTo: document.body })
    await nextTick()
    const field = wrapper.get('[data-test="name-input"]').element
    key(field, 'Enter')
    key(field, 'Escape')
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    expect(wrapper.emitted('cancel')).toHaveLength(1)
  })

  it('a new book keeps Enter in its description and closes on Escape', async () => {
    wrapper = mount(NewBookDialog, { props: { visible: true }, attachTo: document.body })
    await wrapper.get('[data-test="new-book-name"]').setValue('Роман')
    const description = wrapper.get('[data-test="new-book-description"]').element
    key(description, 'Enter')
    expect(wrapper.emitted('create')).toBeUndefined()
    key(document.body, 'Enter')
    expect(wrapper.emitted('create')).toEqual([[{ bookName: 'Роман', description: '' }]])
    key(description, 'Escape')
    expect(wrapper.emitted('cancel')).toHaveLength(1)
  })

  // The menu opens with the keyboard left on the row it was opened on, and
  // it is drawn above every dialog.
  it('a context menu closes on Escape before the dialog under it, a submenu first', async () => {
    page(modal(`<div class="modal-action">${button('cancel', 'Отмена')}</div>`))
    const items = [{ label: 'Версии', action: 'version-submenu', children: [{ label: 'Не следить', action: 'version-unwatch' }] }]
    wrapper = mount(ContextMenu, { props: { visible: true, items }, attachTo: document.body })
    await wrapper.get('[data-action="version-submenu"]').trigger('click')
    key(wrapper.get('[data-action="version-unwatch"]').element, 'Escape')
    await nextTick()
    expect(wrapper.find('[data-submenu]').exists()).toBe(false)
    expect(wrapper.emitted('close')).toBeUndefined()
    const escape = key(document.body, 'Escape')
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(escape.defaultPrevented).toBe(true)
    expect(pressed).toEqual([])
  })

  it('tells a dialog with keys of its own whether it is on top', () => {
    const $ = page(modal('', 'id="a" data-dialog-keys="own"') + modal('', 'id="b"'))
    expect([isTopDialog($('#a')), isTopDialog($('#b'))]).toEqual([false, true])
    expect(isTopDialog(document.createElement('div'))).toBe(true)
  })
})
