import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ImageViewer from './ImageViewer.vue'
import NewBookDialog from '../dialogs/NewBookDialog.vue'
import { NAME_CHARACTER_TEXT } from '../../utils/names.js'

let wrapper
afterEach(() => wrapper?.unmount())

const button = (title) => wrapper.find(`button[title="${title}"]`)
const shown = () => wrapper.find('[data-test="image-scale"]').text()

describe('ImageViewer', () => {
  it('zooms by quarters between 25 % and 500 % and by tenths with the wheel', async () => {
    wrapper = mount(ImageViewer, { props: { imageUrl: '/api/files/read?path=a.png' } })
    for (let i = 0; i < 20; i++) await button('Увеличить').trigger('click')
    expect(shown()).toBe('500%')
    expect(button('Увеличить').attributes('disabled')).toBeDefined()
    for (let i = 0; i < 30; i++) await button('Уменьшить').trigger('click')
    expect(shown()).toBe('25%')
    await button('Сбросить масштаб').trigger('click')
    const img = wrapper.find('img')
    for (let i = 0; i < 6; i++) await wrapper.find('img').element.parentElement.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 }))
    await wrapper.vm.$nextTick()
    expect(shown()).toBe('160%')
    expect(wrapper.emitted('update:scale').at(-1)).toEqual([1.6])
    expect(img.attributes('alt')).toBe('Image')
  })

  it('pans with the mouse and comes back to the centre on reset and for a new image', async () => {
    wrapper = mount(ImageViewer, { props: { imageUrl: '/a.png' } })
    const img = wrapper.find('img')
    await img.trigger('mousedown', { button: 0, clientX: 100, clientY: 100 })
    await img.trigger('mousemove', { clientX: 150, clientY: 100 })
    await img.trigger('mouseup')
    expect(img.attributes('style')).toContain('translate(50px, 0px)')
    await button('Сбросить масштаб').trigger('click')
    expect(wrapper.find('img').attributes('style')).toContain('translate(0px, 0px) scale(1)')
    await button('Увеличить').trigger('click')
    await wrapper.setProps({ imageUrl: '/b.png' })
    expect(shown()).toBe('100%')
    await wrapper.setProps({ imageUrl: '' })
    expect(wrapper.text()).toContain('Изображение не загружено')
  })
})

describe('NewBookDialog', () => {
  it('creates only with a name, once, and can try again after an error', async () => {
    wrapper = mount(NewBookDialog, { props: { visible: true } })
    const create = () => wrapper.find('[data-test="new-book-create"]')
    await wrapper.find('[data-test="new-book-name"]').setValue('   ')
    expect(create().attributes('disabled')).toBeDefined()
    await wrapper.find('[data-test="new-book-name"]').trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('create')).toBeUndefined()

    await wrapper.find('[data-test="new-book-name"]').setValue('  Роман ')
    await wrapper.find('[data-test="new-book-description"]').setValue(' О море ')
    await wrapper.find('[data-test="new-book-name"]').trigger('keydown', { key: 'Enter' })
    await create().trigger('click')
    expect(wrapper.emitted('create')).toEqual([[{ bookName: 'Роман', description: 'О море' }]])

    wrapper.vm.setError('Книга с таким названием уже существует')
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[data-test="new-book-error"]').text()).toBe('Книга с таким названием уже существует')
    expect(create().attributes('disabled')).toBeUndefined()

    await wrapper.setProps({ visible: false })
    await wrapper.setProps({ visible: true })
    expect(wrapper.find('[data-test="new-book-name"]').element.value).toBe('')
    expect(wrapper.find('[data-test="new-book-error"]').exists()).toBe(false)
  })

  it('refuses a name with a slash, as a rename does, and creates nothing', async () => {
    wrapper = mount(NewBookDialog, { props: { visible: true } })
    await wrapper.find('[data-test="new-book-name"]').setValue('Книга/Глава')
    await wrapper.find('[data-test="new-book-create"]').trigger('click')
    expect(wrapper.emitted('create')).toBeUndefined()
    expect(wrapper.find('[data-test="new-book-error"]').text()).toBe(NAME_CHARACTER_TEXT)
  })
})
