import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { lossPhrase, shortEncodingName } from '../../utils/encodingList.js'
import { askEncoding, askLoss, questions } from '../../composables/useEncodingQuestions.js'

vi.mock('../../utils/encoding.js', async (importOriginal) => {
  const real = await importOriginal()
  return { ...real, decodeBytes: vi.fn(real.decodeBytes) }
})
const { decodeBytes } = await import('../../utils/encoding.js')
const EncodingDialog = (await import('./EncodingDialog.vue')).default
const LossySaveDialog = (await import('./LossySaveDialog.vue')).default
const EncodingQuestions = (await import('./EncodingQuestions.vue')).default

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
})

// windows-1251 bytes of a text, from the browser's own decoder table.
function cp1251(text) {
  const dec = new TextDecoder('windows-1251')
  const table = new Map()
  for (let b = 0; b < 256; b++) table.set(dec.decode(Uint8Array.of(b)), b)
  return Uint8Array.from([...text].map((ch) => table.get(ch)))
}

describe('encoding names', () => {
  it.each([
    ['windows-1251', 'Windows-1251'],
    ['cp1257', 'CP1257'],
    ['x-mac-cyrillic', 'Mac Cyrillic'],
    ['unknown', '—'],
    [' KOI8-R ', 'KOI8-R'],
    ['utf-8', 'UTF-8'],
    [42, ''],
  ])('%s is shown as %s', (label, name) => expect(shortEncodingName(label)).toBe(name))

  it.each([
    [1, '1 символ не представим'],
    [11, '11 символов не представимы'],
    [22, '22 символа не представимы'],
    [112, '112 символов не представимы'],
    [5, '5 символов не представимы'],
    [101, '101 символ не представим'],
  ])('loss title for %i', (n, text) => expect(`${n} ${lossPhrase(n)}`).toBe(text))
})

describe('EncodingDialog', () => {
  it('highlights UTF-8 for an unknown encoding and explains the open-as mode', () => {
    wrapper = mount(EncodingDialog, { props: { mode: 'open-as', encoding: 'unknown' } })
    expect(wrapper.text()).toContain('Кодировку определить не удалось. Открыть как:')
    expect(wrapper.find('button.active').attributes('data-label')).toBe('utf-8')
    expect(wrapper.findAll('[tabindex="0"]')).toHaveLength(1)
    expect(wrapper.text()).toContain('Открыть как есть')
  })

  it('offers only the two buttons and no list before a first save', async () => {
    wrapper = mount(EncodingDialog, { props: { mode: 'first-save', encoding: 'windows-1251' } })
    expect(wrapper.find('[data-test="encoding-list"]').exists()).toBe(false)
    const labels = wrapper.findAll('.modal-action button').map((b) => b.text())
    expect(labels).toEqual(['Отмена', 'в Windows-1251', 'в UTF-8'])
    await wrapper.findAll('.modal-action button')[1].trigger('click')
    expect(wrapper.emitted('save-keep')).toHaveLength(1)
  })

  it('previews the first 8 lines in the highlighted encoding and reads each encoding once', async () => {
    const lines = Array.from({ length: 12 }, (_, i) => `Строка ${i + 1}`)
    const buf = cp1251(lines.join('\n'))
    wrapper = mount(EncodingDialog, { props: { mode: 'choose', encoding: 'windows-1251', previewBuf: buf } })
    const preview = () => wrapper.find('[data-test="encoding-preview"]').text()
    expect(preview()).toBe(lines.slice(0, 8).join('\n'))
    expect(wrapper.text()).toContain('Превью первых строк (Windows-1251):')
    decodeBytes.mockClear()
    await wrapper.find('[data-label="koi8-r"]').trigger('mouseenter')
    expect(preview()).toBe(new TextDecoder('koi8-r').decode(buf).split('\n').slice(0, 8).join('\n'))
    await wrapper.find('[data-label="windows-1251"]').trigger('mouseenter')
    await wrapper.find('[data-label="koi8-r"]').trigger('mouseenter')
    expect(decodeBytes).toHaveBeenCalledTimes(1)
  })

  it('shows a short file whole, and moves the highlight with the keys, stopping at the ends', async () => {
    const buf = new TextEncoder().encode('a\nb\nc')
    wrapper = mount(EncodingDialog, { props: { mode: 'choose', encoding: 'utf-8', previewBuf: buf }, attachTo: document.body })
    expect(wrapper.find('[data-test="encoding-preview"]').text()).toBe('a\nb\nc')
    const list = wrapper.find('[data-test="encoding-list"]')
    await list.trigger('keydown', { key: 'ArrowUp' })
    expect(wrapper.find('button.active').attributes('data-label')).toBe('utf-8')
    await list.trigger('keydown', { key: 'End' })
    expect(wrapper.find('button.active').attributes('data-label')).toBe('euc-kr')
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(wrapper.find('button.active').attributes('data-label')).toBe('euc-kr')
    await wrapper.find('[data-label="cp866"]').trigger('click')
    expect(wrapper.emitted('pick')).toEqual([['cp866']])
  })
})

describe('LossySaveDialog', () => {
  it('lists the characters and answers with its three choices', async () => {
    wrapper = mount(LossySaveDialog, {
      props: { info: { total: 3, runes: [{ rune: '€', count: 2 }, { rune: '—', count: 1 }] }, encoding: 'KOI8-R', name: 'a.txt' },
    })
    expect(wrapper.find('[data-test="lossy-title"]').text()).toBe('3 символа не представимы в KOI8-R')
    expect(wrapper.findAll('[data-test="lossy-rune"]').map((c) => c.text())).toEqual(['€ ×2', '— ×1'])
    const buttons = wrapper.findAll('.flex-col button')
    await buttons[0].trigger('click')
    await buttons[1].trigger('click')
    await buttons[2].trigger('click')
    expect(Object.keys(wrapper.emitted())).toEqual(expect.arrayContaining(['to-utf8', 'force', 'cancel']))
  })
})

describe('the page asking through the dialogs', () => {
  it('answers a question with the pick, closes the dialog and hands it the preview bytes', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Uint8Array([0xd0, 0xd2]), { status: 206 })))
    wrapper = mount(EncodingQuestions)
    const answer = askEncoding('choose', 'utf-8', 'book/a.txt')
    await vi.waitFor(() => expect(wrapper.find('[data-test="encoding-preview"]').exists()).toBe(true), { timeout: 20_000 })
    await wrapper.find('[data-label="koi8-r"]').trigger('click')
    expect(await answer).toBe('koi8-r')
    await nextTick()
    expect(questions.encoding).toBe(null)
    expect(wrapper.find('[data-test="encoding-dialog"]').exists()).toBe(false)

    const loss = askLoss({ total: 1, runes: [{ rune: '€', count: 1 }] }, 'KOI8-R', 'a.txt')
    await nextTick()
    await wrapper.findAll('[data-test="lossy-dialog"] .flex-col button')[1].trigger('click')
    expect(await loss).toBe('force')
    await nextTick()
    expect(wrapper.find('[data-test="lossy-dialog"]').exists()).toBe(false)
  })
})
