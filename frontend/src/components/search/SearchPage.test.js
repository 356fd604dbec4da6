import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import SearchPage from './SearchPage.vue'

// A host that keeps the page's state, as the shell does.
function mountWithState(initial = {}) {
  const state = { query: '', results: [], isSearching: false, hasSearched: false, ...initial }
  const w = mount(SearchPage, {
    props: {
      ...state,
      'onUpdate:query': (v) => w.setProps({ query: v }),
      'onUpdate:results': (v) => w.setProps({ results: v }),
      'onUpdate:isSearching': (v) => w.setProps({ isSearching: v }),
      'onUpdate:hasSearched': (v) => w.setProps({ hasSearched: v }),
    },
  })
  return w
}

function jsonReply(body, headers = {}) {
  return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json', ...headers } })
}

afterEach(() => vi.unstubAllGlobals())

describe('SearchPage', () => {
  it('sends the trimmed query, lists hits with marks and opens the chosen one', async () => {
    const hit = { relativePath: 'Книга/a.html', fullPath: 'Книга/a.html', position: 7, occurrence: 2,
      context: '...и <b>МИР</b> наш...', query: 'мир' }
    const fetchStub = vi.fn(async () => jsonReply([hit], { 'X-Search-Truncated': '2000' }))
    vi.stubGlobal('fetch', fetchStub)
    const w = mountWithState()
    expect(w.text()).toContain('Поиск по тексту книги')
    expect(w.find('[data-test=search-button]').element.disabled).toBe(true)

    await w.find('[data-test=search-input]').setValue('  мир ')
    await w.find('form').trigger('submit')
    await flushPromises()
    const [url, init] = fetchStub.mock.calls[0]
    expect(url).toBe('/api/search')
    expect(JSON.parse(init.body)).toEqual({ query: 'мир' })
    expect(w.find('[data-test=count]').text()).toBe('Найдено результатов: 1')
    expect(w.find('[data-test=truncated]').exists()).toBe(true)
    const mark = w.find('mark')
    expect(mark.text()).toBe('МИР')
    expect(mark.classes()).toEqual(['bg-yellow-200', 'dark:bg-yellow-500/40', 'px-0.5', 'rounded'])
    expect(w.find('[data-test=result] b').exists()).toBe(false) // snippets are never markup

    await w.find('[data-test=result]').trigger('click')
    expect(w.emitted('open-file')[0]).toEqual(['Книга/a.html', 7, 'мир', 2])
  })

  // «Новый файл» and «Описание» are saved without an extension, holding the
  // editor's HTML, which the server leaves in their snippets.
  it('shows the snippet of a file without an extension as text, and others as sent', async () => {
    const hits = [
      { relativePath: 'Книга/Описание', fullPath: 'Книга/Описание', position: 12, occurrence: 1,
        context: '<p>Вечером пришёл сосед.</p> <p>Он принёс яблоки.</p>', query: 'сосед' },
      { relativePath: 'Книга/a.html', fullPath: 'Книга/a.html', position: 3, occurrence: 1,
        context: 'про <p>сосед</p> в тексте', query: 'сосед' },
    ]
    vi.stubGlobal('fetch', vi.fn(async () => jsonReply(hits)))
    const w = mountWithState({ query: 'сосед' })
    await w.find('form').trigger('submit')
    await flushPromises()
    const shown = w.findAll('[data-test=result] p.text-sm').map((p) => p.text())
    expect(shown).toEqual(['Вечером пришёл сосед. Он принёс яблоки.', 'про <p>сосед</p> в тексте'])
    expect(w.findAll('mark').map((m) => m.text())).toEqual(['сосед', 'сосед'])
    await w.findAll('[data-test=result]')[0].trigger('click')
    expect(w.emitted('open-file')[0]).toEqual(['Книга/Описание', 12, 'сосед', 1])
  })

  it('shows nothing found for null and empties the list on failures', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const replies = [
      jsonReply(null),
      new Response('boom', { status: 500, statusText: 'Internal Server Error' }),
    ]
    vi.stubGlobal('fetch', vi.fn(async () => {
      const next = replies.shift()
      if (!next) throw new TypeError('network down')
      return next
    }))
    const w = mountWithState({ query: 'кот', results: [{ relativePath: 'x', fullPath: 'x', context: 'кот', occurrence: 1 }] })
    for (const logged of [null, 'Search failed:', 'Search error:']) {
      await w.find('form').trigger('submit')
      await flushPromises()
      expect(w.find('[data-test=nothing]').text()).toContain('Ничего не найдено')
      if (logged) expect(console.error).toHaveBeenLastCalledWith(logged, expect.anything())
    }
    expect(w.props('isSearching')).toBe(false)
  })
})
