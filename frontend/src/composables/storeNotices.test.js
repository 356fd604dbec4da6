import { describe, expect, it } from 'vitest'
import { createStoreNotices } from './storeNotices.js'

describe('store notices', () => {
  it('shows each notice once, keeps asking after a failure and skips what is not text', async () => {
    const replies = [
      () => Promise.reject(new Error('offline')),
      () => Promise.resolve(['Список собран заново.', '', 7]),
      () => Promise.resolve(['Список собран заново.', 'Ещё одно.']),
      () => Promise.resolve(null),
    ]
    const shown = []
    const notices = createStoreNotices({ fetchNotices: () => replies.shift()(), show: (t) => shown.push(t) })
    for (let i = 0; i < 4; i++) await notices.poll()
    expect(shown).toEqual(['Список собран заново.', 'Ещё одно.'])
  })
})
