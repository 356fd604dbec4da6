import { describe, expect, it, vi } from 'vitest'
import { planTabsAfterRestore, runAfterSaveAll, saveAllDirty, saveFailureMessage } from './useSaveAll.js'

const host = (tabs, fails) => {
  const order = []
  return {
    order,
    tabs: () => tabs,
    cancelTimer: vi.fn((id) => order.push(`cancel ${id}`)),
    save: vi.fn(async (tab) => {
      order.push(`save ${tab.id}`)
      if (fails === tab.id) throw new Error('disk full')
      return fails !== `false:${tab.id}`
    }),
  }
}

const tabs = [
  { id: 1, path: 'a.md', isDirty: true },
  { id: 2, path: 'b.md', isDirty: false },
  { id: 3, path: 'c.md', isDirty: true },
]

describe('saving every open document', () => {
  it.each([
    ['a throwing save', 1, ['a.md']],
    ['a save that says no', 'false:3', ['c.md']],
    ['no failure', null, []],
  ])('%s: the others are still saved', async (_, fails, failed) => {
    const h = host(tabs, fails)
    const result = await saveAllDirty(h)
    expect(h.order).toEqual(['cancel 1', 'cancel 3', 'save 1', 'save 3'])
    expect(result.failed.map((t) => t.path)).toEqual(failed)
    expect(result.ok).toBe(failed.length === 0)
  })

  it('does not run the action when a save failed', async () => {
    const action = vi.fn(async () => 7)
    expect(await runAfterSaveAll(host(tabs, 1), action)).toEqual({
      ok: false,
      message: 'Не удалось сохранить открытые файлы: a.md. Действие отменено, изменения не потеряны.',
    })
    expect(action).not.toHaveBeenCalled()
    expect(await runAfterSaveAll(host(tabs, null), action)).toEqual({ ok: true, value: 7 })
    expect(saveFailureMessage({ ok: true, failed: [] })).toBe('')
  })

  it('plans tabs after a restore', () => {
    const open = [{ path: 'book/a' }, { path: 'book/gone' }, { path: 'bookish/a' }, { path: 'book' }]
    const plan = planTabsAfterRestore(open, 'book', new Set(['book/a', 'book']))
    expect(plan.reload.map((t) => t.path)).toEqual(['book/a', 'book'])
    expect(plan.close.map((t) => t.path)).toEqual(['book/gone'])
    expect(plan.untouched.map((t) => t.path)).toEqual(['bookish/a'])
  })
})
