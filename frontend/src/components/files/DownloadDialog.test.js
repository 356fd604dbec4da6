import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import DownloadDialog from './DownloadDialog.vue'

describe('DownloadDialog', () => {
  it('ties the switches together and sends them on confirm', async () => {
    const w = mount(DownloadDialog, { props: { visible: true, folderPath: 'Книга', folderName: 'Книга' } })
    expect(w.text()).toContain('Скачать папку: Книга')
    const all = w.find('[data-test=include-all]')
    const images = w.find('[data-test=include-images]')
    const binary = w.find('[data-test=include-binary]')
    expect([all.element.checked, images.element.checked, binary.element.checked]).toEqual([false, true, false])

    await images.setValue(false)
    expect(w.find('[data-test=download]').element.disabled).toBe(true)

    await all.setValue(true)
    expect(images.element.checked && binary.element.checked).toBe(true)
    expect(images.element.disabled && binary.element.disabled).toBe(true)
    await all.setValue(false) // the other two stay on
    expect(images.element.checked && binary.element.checked).toBe(true)

    await w.find('[data-test=download]').trigger('click')
    expect(w.emitted('confirm')[0][0]).toEqual({ includeImages: true, includeBinary: true, includeAll: false })
    expect(w.text()).toContain('Архивирование данных...')

    w.vm.setArchivingComplete('archive-1 2')
    await w.vm.$nextTick()
    const link = w.find('[data-test=archive-link]')
    expect(link.attributes('href')).toBe('/api/files/download?archive=archive-1%202')
    expect(link.attributes('download')).toBeDefined()
    expect(w.text()).toContain('Архив готов!')

    // Shown again: everything starts over.
    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    expect(w.find('[data-test=include-images]').element.checked).toBe(true)
    expect(w.find('[data-test=include-binary]').element.checked).toBe(false)
  })
})
