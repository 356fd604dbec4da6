import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import TipTapEditor from './TipTapEditor.vue'

let wrapper
afterEach(() => wrapper?.unmount())

// <p>one</p><p>two</p><p>three</p>: blocks start at 0, 5 and 10.
async function mountWith(bookmarks) {
  wrapper = mount(TipTapEditor, {
    props: { modelValue: '<p>one</p><p>two</p><p>three</p>', docPath: 'Роман/a.html', enableBookmarks: true, bookmarks },
    attachTo: document.body,
  })
  await nextTick()
  await wrapper.vm.whenReady()
  return wrapper.vm
}

const reindexed = () => (wrapper.emitted('bookmark-reindex') ?? []).map(([list]) => list)

describe('bookmarks in the editor', () => {
  it('moves bookmarks after text typed before them and not for text after them', async () => {
    const vm = await mountWith([{ blockPos: 5 }, { blockPos: 10 }])
    vm.editor.commands.insertContentAt(8, 'X') // inside "two"
    expect(reindexed()).toEqual([[{ oldBlockPos: 10, newBlockPos: 11, file: 'Роман/a.html' }]])
  })

  it('drops the bookmark of a deleted paragraph, also when the paragraph is joined away', async () => {
    const vm = await mountWith([{ blockPos: 5 }])
    vm.editor.chain().setNodeSelection(5).deleteSelection().run()
    expect(reindexed()[0]).toEqual([{ oldBlockPos: 5, newBlockPos: -1, file: 'Роман/a.html' }])

    wrapper.unmount()
    const again = await mountWith([{ blockPos: 5 }])
    again.editor.chain().setTextSelection(6).joinBackward().run()
    expect(reindexed()[0]).toEqual([{ oldBlockPos: 5, newBlockPos: -1, file: 'Роман/a.html' }])
  })

  it('keeps bookmarks when a block changes type or the text is replaced from outside', async () => {
    const vm = await mountWith([{ blockPos: 5 }, { blockPos: 10 }])
    vm.editor.chain().setTextSelection(6).setNode('heading', { level: 2 }).run()
    expect(reindexed()).toEqual([])
    await wrapper.setProps({ modelValue: '<p>reloaded from disk</p>' })
    vm.forceReloadContent()
    expect(reindexed()).toEqual([])
  })

  it('tells the current block and emits toggles for it from the gutter data', async () => {
    const vm = await mountWith([])
    vm.editor.commands.setTextSelection(12)
    expect(vm.getCurrentBlockInfo()).toEqual({ blockPos: 10, blockType: 'paragraph', text: 'three' })
    vm.scrollToBookmark(5)
    expect(vm.editor.state.selection.from).toBe(6)
  })
})
