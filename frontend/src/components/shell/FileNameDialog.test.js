import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, reactive } from 'vue'
import FileNameDialog from './FileNameDialog.vue'

const dialogState = (fields) =>
  reactive({ mode: 'rename', folder: 'Книга', path: 'Книга/Глава 3.html', original: 'Глава 3.html', isDir: false,
    name: 'Глава 3. Отъезд.', busy: false, error: '', ...fields })

describe('the name dialog', () => {
  it('shows the refusal of a name until the name is changed', async () => {
    const refusal = 'Имя не может кончаться точкой или пробелом: уберите их в конце имени.'
    const dialog = dialogState({ error: refusal })
    const wrapper = mount(FileNameDialog, { props: { dialog } })
    const said = wrapper.get('[data-test="name-error"]')
    expect(said.text()).toBe(refusal)
    expect(said.attributes('role')).toBe('alert')
    expect(wrapper.get('[data-test="name-input"]').attributes('aria-invalid')).toBe('true')

    await wrapper.get('[data-test="name-input"]').setValue('Глава 3. Отъезд')
    await nextTick()
    expect(dialog.error).toBe('')
    expect(wrapper.find('[data-test="name-error"]').exists()).toBe(false)
  })

  it('says nothing while no name was refused', () => {
    const wrapper = mount(FileNameDialog, { props: { dialog: dialogState({ mode: 'new-file', name: '' }) } })
    expect(wrapper.find('[data-test="name-error"]').exists()).toBe(false)
  })
})
