import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import BuildTextDialog from './BuildTextDialog.vue'

function fakeApi(files, build) {
  return {
    readDirectory: vi.fn(async () => ({
      success: true,
      files: files.map((name) => ({ name, isDir: name.endsWith('/') })),
    })),
    readFile: vi.fn(async () => (build === null ? { success: false, error: 'missing' } : { success: true, content: build })),
    writeFile: vi.fn(async () => ({ success: true })),
    buildText: vi.fn(async () => ({ success: true, path: 'Книга/Часть.2026-12-15' })),
  }
}

afterEach(() => vi.restoreAllMocks())

describe('BuildTextDialog', () => {
  it('lists files in .build order, saves every change and builds the ticked ones in order', async () => {
    const api = fakeApi(['a.html', 'b.html', 'c.html', 'sub/', '.build'], '+ c.html\n- a.html')
    const w = mount(BuildTextDialog, { props: { visible: true, folderPath: 'Книга/Часть', folderName: 'Часть', api } })
    await flushPromises()
    const names = () => w.findAll('[data-test=row]').map((r) => r.text())
    expect(names()).toEqual(['c.html', 'a.html', 'b.html'])
    expect(w.find('[data-test=counter]').text()).toBe('Выбрано файлов: 1 из 3')
    expect(w.find('[data-test=loc-parent]').element.checked).toBe(true)

    await w.findAll('[data-test=row] input')[2].trigger('change') // tick b.html
    expect(api.writeFile).toHaveBeenLastCalledWith('Книга/Часть/.build', '+ c.html\n- a.html\n+ b.html')

    const rows = w.findAll('[data-test=row]')
    await rows[2].trigger('dragstart')
    await rows[0].trigger('drop') // b.html to the top
    expect(names()).toEqual(['b.html', 'c.html', 'a.html'])
    expect(api.writeFile).toHaveBeenLastCalledWith('Книга/Часть/.build', '+ b.html\n+ c.html\n- a.html')

    await w.find('[data-test=loc-subfolder]').setValue(true)
    await w.find('[data-test=build]').trigger('click')
    await flushPromises()
    expect(api.buildText).toHaveBeenCalledWith('Книга/Часть', ['b.html', 'c.html'], 'subfolder')
    expect(w.emitted('complete')[0]).toEqual(['Книга/Часть.2026-12-15'])
  })

  it('offers no "parent" for a top-level folder and shows failures', async () => {
    const api = fakeApi(['a.html'], null)
    const said = 'Ни один из выбранных файлов не удалось прочитать: текст не собран.'
    api.buildText = vi.fn(async () => ({ success: false, error: 'Failed to build text: ' + said, reason: said }))
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = mount(BuildTextDialog, { props: { visible: true, folderPath: 'Книга', folderName: 'Книга', api } })
    await flushPromises()
    expect(w.find('[data-test=loc-parent]').element.disabled).toBe(true)
    expect(w.find('[data-test=loc-inside]').element.checked).toBe(true)
    expect(w.find('[data-test=build]').element.disabled).toBe(true) // nothing ticked

    await w.find('[data-test=row] input').trigger('change')
    await w.find('[data-test=build]').trigger('click')
    await flushPromises()
    expect(api.buildText).toHaveBeenCalledWith('Книга', ['a.html'], 'inside')
    // One Russian sentence: the server's reason, never the client's English.
    expect(alert).toHaveBeenCalledWith('Ошибка при сборке текста: ' + said)
    expect(w.emitted('complete')).toBeUndefined()

    api.readDirectory = vi.fn(async () => ({ success: false, error: 'gone' }))
    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    await flushPromises()
    expect(w.find('[data-test=empty]').text()).toBe('Нет файлов в папке')
  })
})
