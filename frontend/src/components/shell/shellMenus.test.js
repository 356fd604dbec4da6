import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { bookmarkMenu, defaultFeatures, fileTreeMenu, removeBookBookmarksQuestion, tabMenu } from './shellMenus.js'
import { menuPosition, submenuOpensLeft, submenuOffset } from './contextMenuPlacement.js'
import ContextMenu from './ContextMenu.vue'

const actions = (items) => items.map((i) => i.action)
const allOn = (trackingMenu = null) => ({ capture: true, conversions: true, trackingMenu })

describe('file tree menu', () => {
  it('offers a folder its commands in order, the versions submenu last', () => {
    const versions = { label: 'Версии', action: 'versions', children: [{ label: 'x', action: 'version-track' }] }
    const items = fileTreeMenu({ path: 'Книга', name: 'Книга', isDir: true }, allOn(() => versions))
    expect(actions(items)).toEqual([
      'new-file', 'new-folder', 'new-link', 'download', 'build-text', 'refresh', 'rename', 'delete', 'versions',
    ])
    expect(items.map((i) => i.label).slice(0, 8)).toEqual([
      'Новый файл', 'Новая папка', 'Новая ссылка', 'Скачать', 'Собрать текст', 'Обновить', 'Переименовать', 'Удалить',
    ])
  })

  it('leaves out entries of features that are not there', () => {
    const folder = fileTreeMenu({ path: 'Книга', isDir: true })
    expect(actions(folder)).not.toContain('new-link')
    const md = fileTreeMenu({ path: 'Книга/a.md', isDir: false }, defaultFeatures())
    expect(actions(md)).toEqual(['open-as-file', 'new-folder', 'download', 'rename', 'delete'])
  })

  it.each([
    ['Книга/глава.html', ['open-as-file', 'convert-html']],
    ['Книга/глава.HTM', ['open-as-file', 'convert-html']],
    ['Книга/заметки', ['open-as-file', 'convert-html']],
    ['Книга/план.md', ['open-as-file', 'convert-markdown']],
    ['Книга/план.Markdown', ['open-as-file', 'convert-markdown']],
    ['Книга/текст.txt', ['open-as-file']],
    ['Книга/обложка.png', ['open-as-file']],
    ['Книга/рукопись.PDF', []],
    ['архив.tar.gz', []],
  ])('a file %s gets %j besides its fixed entries', (path, extra) => {
    const items = actions(fileTreeMenu({ path, isDir: false }, allOn()))
    const fixed = ['new-folder', 'download', 'rename', 'delete']
    expect(items.filter((a) => !fixed.includes(a))).toEqual(extra)
    expect(items.filter((a) => fixed.includes(a))).toEqual(fixed)
    if (extra.includes('open-as-file')) expect(items[0]).toBe('open-as-file')
  })

  it('puts the versions submenu between the file commands and the conversions', () => {
    const versions = { label: 'Версии', action: 'versions', children: [] }
    const items = actions(fileTreeMenu({ path: 'Книга/a.md', isDir: false }, allOn(() => versions)))
    expect(items.slice(-2)).toEqual(['versions', 'convert-markdown'])
  })
})

describe('tab menu', () => {
  it.each([
    ['pinned', { isPinned: true }, ['unpin', 'close', 'close-others', 'close-all'], 'Открепить'],
    ['ordinary', {}, ['pin', 'close', 'close-others', 'close-all'], 'Закрепить'],
    ['temporary', { isTemporary: true }, ['close', 'close-others', 'close-all'], 'Закрыть'],
  ])('a %s tab', (_, tab, expected, first) => {
    const items = tabMenu(tab)
    expect(actions(items)).toEqual(expected)
    expect(items[0].label).toBe(first)
    expect(items.slice(-3).map((i) => i.label)).toEqual(['Закрыть', 'Закрыть остальные', 'Закрыть все'])
  })
})

describe('bookmarks menu', () => {
  it.each([
    ['bookmark', 'Удалить', 'remove-bookmark'],
    ['file', 'Удалить все закладки в файле', 'remove-all-bookmarks'],
    ['folder', 'Удалить все закладки в папке', 'remove-all-bookmarks'],
    ['book', 'Удалить все закладки в книге', 'remove-all-bookmarks'],
  ])('a %s node', (kind, label, action) => {
    expect(bookmarkMenu({ kind })).toEqual([{ label, action, icon: 'trash' }])
  })

  it('asks about a book with its label and count', () => {
    expect(removeBookBookmarksQuestion('Роман', 3)).toBe('Удалить все закладки в книге Роман (3)? ')
  })
})

describe('context menu placement', () => {
  const viewport = { width: 1000, height: 700 }

  it('opens at the pointer when it fits', () => {
    expect(menuPosition(100, 100, 5, viewport)).toEqual({ left: 100, top: 100 })
  })

  it('opens up and to the left near the bottom right corner', () => {
    // 5 items: 5 * 33 + 16 = 181 pixels high.
    expect(menuPosition(950, 650, 5, viewport)).toEqual({ left: 758, top: 469 })
  })

  it('stays on screen when there is no room on either side', () => {
    expect(menuPosition(150, 100, 20, { width: 300, height: 200 })).toEqual({ left: 0, top: 8 })
  })

  it('opens a submenu on the left near the right edge', () => {
    expect(submenuOpensLeft(100, 1000)).toBe(false)
    expect(submenuOpensLeft(600, 1000)).toBe(true)
  })

  it.each([
    ['fits below the item', 100, 200, 0],
    ['moves up by what passes the bottom', 600, 200, -108],
    ['never above the top margin', 100, 900, -92],
  ])('a submenu %s', (_, itemTop, height, offset) => {
    expect(submenuOffset(itemTop, height, viewport.height)).toBe(offset)
  })
})

describe('ContextMenu', () => {
  let wrapper
  afterEach(() => wrapper?.unmount())

  const items = [
    { label: 'Новый файл', action: 'new-file', icon: 'file-plus' },
    {
      label: 'Версии',
      action: 'versions',
      children: [
        { label: 'История версий…', action: 'version-history' },
        { label: 'Следить за изменениями', action: 'version-follow', checked: true },
      ],
    },
  ]

  function open() {
    wrapper = mount(ContextMenu, { props: { x: 10, y: 10, items, visible: true }, attachTo: document.body })
    return wrapper
  }

  it('reports a plain item and toggles a submenu instead of reporting it', async () => {
    open()
    await wrapper.find('[data-action="versions"]').trigger('click')
    expect(wrapper.find('[data-submenu]').exists()).toBe(true)
    expect(wrapper.emitted('item-click')).toBeUndefined()
    await wrapper.find('[data-action="version-follow"]').trigger('click')
    expect(wrapper.emitted('item-click')).toEqual([['version-follow']])
    expect(wrapper.find('[data-submenu]').exists()).toBe(false)
    await wrapper.find('[data-action="versions"]').trigger('click')
    await wrapper.find('[data-action="versions"]').trigger('click')
    expect(wrapper.find('[data-submenu]').exists()).toBe(false)
    await wrapper.find('[data-action="new-file"]').trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('item-click')[1]).toEqual(['new-file'])
  })

  it('opens a submenu with the right arrow and closes it with Escape', async () => {
    open()
    await wrapper.find('[data-action="versions"]').trigger('keydown', { key: 'ArrowRight' })
    expect(wrapper.find('[data-submenu]').exists()).toBe(true)
    await wrapper.find('[data-action="version-history"]').trigger('keydown', { key: 'Escape' })
    expect(wrapper.find('[data-submenu]').exists()).toBe(false)
  })

  it('asks to close on a click outside, not on one inside', async () => {
    open()
    wrapper.find('[data-action="new-file"]').element.parentElement.click()
    expect(wrapper.emitted('close')).toBeUndefined()
    document.body.click()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})
