import { describe, expect, it } from 'vitest'
import {
  buildTrackingState,
  followActions,
  followChange,
  imagesFolderNotice,
  trackingMark,
  versionsMenuItems,
} from './tracking.js'

const state = buildTrackingState(
  [
    { path: 'book', rules: { exclude: ['drafts', 'notes/old.md'], mediaImages: false } },
    { path: 'pics', rules: { exclude: [], mediaImages: true } },
    { path: '', rules: { exclude: ['tmp'] } },
  ],
  ['book/chapters/secret', 'loose'],
)

describe('tracking state', () => {
  it('joins exclusions to their book', () => {
    expect(state.excluded).toEqual(['book/drafts', 'book/notes/old.md', 'tmp'])
    expect(state.imagesOff).toEqual(['pics'])
  })

  it.each([
    ['book', 'root'],
    ['book/drafts/a.md', 'off'],
    ['book/chapters/secret/x', 'off'],
    ['book/chapters/a.md', null],
  ])('%s is marked %s', (path, mark) => expect(trackingMark(path, state)).toBe(mark))

  it.each([
    ['book/chapters/a.md', [{ kind: 'exclude', path: 'book/chapters/a.md' }]],
    ['other/a.md', [{ kind: 'mark', path: 'other/a.md' }]],
    ['book/drafts/x.md', [{ kind: 'include', path: 'book/drafts' }]],
    ['book/notes/old.md', [{ kind: 'include', path: 'book/notes/old.md' }]],
    ['book/chapters/secret/x', [{ kind: 'unmark', path: 'book/chapters/secret' }]],
  ])('following %s changes %j', (path, actions) => expect(followActions(path, state)).toEqual(actions))

  it('lists the includes longest first, then the unmarks', () => {
    const s = buildTrackingState([{ path: 'b', rules: { exclude: ['x', 'x/y'] } }], ['b/x/y/z', 'b'])
    expect(followActions('b/x/y/z/f', s).map((a) => `${a.kind} ${a.path}`)).toEqual([
      'include b/x/y',
      'include b/x',
      'unmark b/x/y/z',
      'unmark b',
    ])
  })

  it.each([
    ['exclude', { kind: 'rule', path: 'p', on: true }],
    ['include', { kind: 'rule', path: 'p', on: false }],
    ['mark', { kind: 'mark', path: 'p', on: true }],
    ['unmark', { kind: 'mark', path: 'p', on: false }],
  ])('%s is sent as %j', (kind, change) => expect(followChange({ kind, path: 'p' })).toEqual(change))
})

describe('versions submenu', () => {
  const actions = (node) => versionsMenuItems(node, state)?.children.map((c) => c.action + (c.checked ? '+' : ''))
  it.each([
    [{ path: '.', isDir: true }, undefined],
    [{ path: 'book', isDir: true }, ['version-save', 'version-history', 'version-prune', 'version-reclaim', 'version-unwatch']],
    [{ path: 'other', isDir: true }, ['version-track']],
    [{ path: 'book/chapters/a.md', isDir: false }, ['version-history', 'version-follow+']],
    [{ path: 'book/drafts', isDir: true }, ['version-history', 'version-follow']],
    [{ path: 'other/x.md', isDir: false }, undefined],
    [{ path: 'top.md', isDir: false }, undefined],
  ])('%j offers %j', (node, list) => expect(actions(node)).toEqual(list))
})

describe('images warning before deleting a file', () => {
  const head = (folder) => `Вместе с файлом перестанут открываться изображения из папки ${folder}. `
  it.each([
    ['', ''],
    ['book/', ''],
    ['book/chapter.html', head('book/.chapter.html') + 'Эта папка входит в версии книги «book»: их можно вернуть.'],
    ['pics/a.html', head('pics/.a.html') + 'Изображения не включаются в версии книги «pics», поэтому вернуть их из истории не получится.'],
    ['book/drafts/a.html', head('book/drafts/.a.html') + 'Эта папка не под версиями.'],
    ['top.html', head('.top.html') + 'Эта папка не под версиями.'],
    ['other/a.html', ''],
  ])('%s', (path, text) => {
    const s = path === 'top.html' || path === 'other/a.html' ? buildTrackingState([{ path: 'book', rules: {} }, { path: 'pics', rules: { mediaImages: true } }], []) : state
    expect(imagesFolderNotice(path, s)).toBe(text)
  })
})
