import { describe, expect, it } from 'vitest'
import { CHANGE_BADGES, pendingBadge, sidebarRowMenu, sidebarRows, SYNC_BADGES, uploadRows, uploadTone, uploadTooltip } from './versionRows.js'
import { askedNote, normaliseRows, serversNote, tick } from './historyRows.js'
import { prunePolicy } from './pruneRules.js'
import { prunedText } from '../../composables/useVersionsHost.js'

describe('versions view rows', () => {
  it('sorts by character code, indents by depth and shows sync only on watched rows', () => {
    const rows = sidebarRows(
      [
        { path: 'b/x.md', kind: 'file', change: 'modified' },
        { path: 'b', kind: 'dir', watched: true, aggregate: 1 },
        { path: 'a', kind: 'dir', watched: false },
      ],
      (p) => ({ state: p === 'b' ? 'up_to_date' : 'behind' }),
    )
    expect(rows.map((r) => [r.path, r.name, r.depth, r.sync])).toEqual([
      ['a', 'a', 0, undefined],
      ['b', 'b', 0, 'up_to_date'],
      ['b/x.md', 'x.md', 1, undefined],
    ])
  })

  // Every badge says something, in words or at least a tooltip; the grey
  // ones are muted, never the black neutral badge.
  it.each([
    ['diverged', 'расхождение', 'badge-error'],
    ['rewritten_same_content', 'расхождение', 'badge-warning'],
    ['behind', 'на сервере новее', 'badge-warning'],
    ['remote_only', 'только на сервере', 'badge-info'],
    ['ahead', 'не отправлено', 'badge-ghost'],
    ['local_only', 'не отправлено', 'badge-ghost'],
    ['up_to_date', 'отправлено', 'badge-ghost'],
  ])('sync badge of %s', (state, label, tone) => {
    const badge = SYNC_BADGES(state)
    expect([badge.label, badge.tone]).toEqual([label, tone])
    expect(badge.tooltip).not.toBe('')
  })

  // A book the program may not read is marked where it cannot read, in
  // words that say why its changes are not shown.
  it('marks what cannot be read', () => {
    const rows = sidebarRows(
      [
        { path: 'b', kind: 'dir', watched: true, aggregate: 1 },
        { path: 'b/locked', kind: 'dir', change: 'unreadable', aggregate: 1 },
      ],
      () => undefined,
    )
    expect(rows[1]).toMatchObject({ path: 'b/locked', isFolder: true, change: 'unreadable' })
    const badge = CHANGE_BADGES('unreadable')
    expect([badge.label, badge.tone]).toEqual(['не читается', 'badge-error'])
    expect(badge.tooltip).toContain('Нет прав на чтение')
    expect(CHANGE_BADGES('modified')).toEqual({ label: 'изменён', tone: 'badge-warning', tooltip: '' })
  })

  it('shows no badge for a state it does not know', () => {
    expect(SYNC_BADGES('something_new').label).toBe('')
  })

  it.each([
    [{ watched: false, isFolder: true }, ['version-discard']],
    [{ watched: false, isFolder: false }, ['version-history', 'version-discard']],
    [{ watched: true, isFolder: true }, ['version-history', 'version-discard', 'version-prune', 'version-reclaim', 'version-unwatch']],
  ])('row menu of %j', (row, actions) => expect(sidebarRowMenu(row).map((i) => i.action)).toEqual(actions))

  it.each([
    [null, { badge: '', text: '' }],
    [{ count: 0, capped: false }, { badge: '', text: '' }],
    [{ count: 100, capped: true }, { badge: '100+', text: 'Только на этом компьютере: не менее 100 версий · нажмите, чтобы увидеть' }],
    [{ count: 3, capped: false }, { badge: '3', text: 'Только на этом компьютере: 3 версии · нажмите, чтобы увидеть' }],
  ])('pending %j', (pending, shown) => expect(pendingBadge(pending)).toEqual(shown))
})

describe('upload badge', () => {
  it.each([
    [{ uploaded: [], absent: [], unknown: [], total: 0 }, 'none', ''],
    [{ uploaded: [], absent: ['a', 'b'], unknown: [], total: 2 }, 'none', '0 из 2'],
    [{ uploaded: ['a', 'b'], absent: [], unknown: [], total: 2 }, 'filled', '2 из 2'],
    [{ uploaded: ['b', 'a'], absent: [], unknown: ['c'], total: 3 }, 'outline', '2 из 3 · c: нет данных'],
  ])('%j is %s', (upload, tone, tooltip) => {
    expect(uploadTone(upload)).toBe(tone)
    expect(uploadTooltip(upload)).toBe(tooltip)
  })

  it('lists servers by name with their labels', () => {
    expect(uploadRows({ uploaded: ['b'], absent: ['c'], unknown: ['a'] }).map((r) => `${r.name} ${r.label}`)).toEqual([
      'a нет данных',
      'b залито',
      'c не залито',
    ])
  })
})

describe('history', () => {
  const rows = normaliseRows([{ hash: '1', time: '2026-01-02' }, { hash: '2', time: '2026-01-01' }, { hash: '3' }], {
    fileMode: false,
    path: 'p',
    page: 1,
  })

  it('marks only the first row of page 1 as the head', () => {
    expect(rows.map((r) => r.isHead)).toEqual([true, false, false])
    expect(normaliseRows([{ hash: '9' }], { fileMode: false, path: 'p', page: 2 })[0].isHead).toBe(false)
  })

  it('keeps the last two ticked rows and unticks a ticked one', () => {
    let s = tick(tick(tick([], rows[0]), rows[1]), rows[2])
    expect(s.map((r) => r.hash)).toEqual(['2', '3'])
    s = tick(s, rows[2])
    expect(s.map((r) => r.hash)).toEqual(['2'])
  })

  it.each([
    [{ total: 0 }, '', false],
    [{ total: 2, uploaded: ['a'], unknown: ['b'] }, 'Копия этой версии есть на серверах: a.', false],
    [{ total: 2, uploaded: [], unknown: ['b'] }, 'У части серверов ответа нет: b. Нажмите «Обновить статусы», чтобы узнать точно.', false],
    [{ total: 1, uploaded: [], absent: ['a'], unknown: [] }, expect.stringMatching(/^Ни на одном сервере/), true],
  ])('servers note of %j', (upload, text, risky) => expect(serversNote(upload)).toEqual({ text, risky }))

  it('joins failed servers and newer paths', () => {
    expect(
      askedNote([
        { remote: 'a', ok: false, newer: [] },
        { remote: 'b', ok: true, newer: ['y', 'x'] },
        { remote: 'c', ok: true, newer: ['x'] },
      ]),
    ).toBe('Не удалось спросить: a На серверах есть версии новее: x, y — заберите их через «Получить с сервера».')
    expect(askedNote([{ remote: 'a', ok: true }])).toBe('')
  })
})

describe('pruning', () => {
  it.each([
    [{ mode: 'months', age: 2, unit: 'years' }, { mode: 'months', months: 24 }],
    [{ mode: 'months', age: 6, unit: 'months' }, { mode: 'months', months: 6 }],
    [{ mode: 'keep', keep: 0 }, { mode: 'keep', keep: 0 }],
    [{ mode: 'hashes', chosen: ['a'] }, { mode: 'hashes', hashes: ['a'] }],
  ])('%j sends %j', (form, policy) => expect(prunePolicy(form)).toEqual(policy))

  it.each([
    [{ removed: [], kept: ['a'] }, 'Удалять было нечего: правило не выбрало ни одной версии.'],
    [{ removed: [{}], kept: ['a', 'b'] }, expect.stringMatching(/^Удалено 1 версия\. Осталось 2: /)],
    [{ removed: [{}, {}, {}], kept: [] }, expect.stringMatching(/^Удалено 3 версии\. /)],
  ])('the "Готово" text of %j', (result, text) => expect(prunedText(result)).toEqual(text))
})

describe('all versions', async () => {
  const { bookOptions, pageCount, rangeText } = await import('./allVersions.js')
  it.each([
    [3, 20, 45, '41–45 из 45'],
    [1, 20, 45, '1–20 из 45'],
    [1, 20, 0, ''],
  ])('page %i of %i with %i versions reads %s', (page, size, total, text) => expect(rangeText(page, size, total)).toBe(text))

  it('counts at least one page', () => {
    expect([pageCount(0, 20), pageCount(45, 20), pageCount(40, 20)]).toEqual([1, 3, 2])
  })

  it('offers every book containing the typed text in any case, after "Все книги"', () => {
    expect(bookOptions(['Пустота', 'Остров', 'Мост', 'Лес'], ' СТ ')).toEqual(['', 'Мост', 'Остров', 'Пустота'])
    expect(bookOptions(['Лес'], 'zz')).toEqual([''])
  })
})
