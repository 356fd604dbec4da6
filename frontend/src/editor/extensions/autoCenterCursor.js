// Auto-centre: keeps the line being written near the middle of the editor.
// The user's own scrolling always wins: while they scroll (and 300 ms after)
// nothing moves, and two centrings are at least `cooldownMs` apart.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'

export const AutoCenterCursor = Extension.create({
  name: 'autoCenterCursor',
  addOptions() {
    return { isEnabled: () => false, cooldownMs: 200, debounceMs: 50 }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      new Plugin({
        key: new PluginKey('autoCenterCursor'),
        view(view) {
          let scrolling = false
          let scrollTimer = null
          let lastCentred = 0
          const timers = new Set()
          const onScroll = () => {
            scrolling = true
            clearTimeout(scrollTimer)
            scrollTimer = setTimeout(() => {
              scrolling = false
            }, 300)
          }
          const scroller = view.dom
          scroller.addEventListener('scroll', onScroll, { passive: true })
          const check = () => {
            if (scrolling || Date.now() - lastCentred < options.cooldownMs) return
            lastCentred = Date.now()
            let coords
            try {
              coords = view.coordsAtPos(view.state.selection.from)
            } catch {
              return
            }
            const box = scroller.getBoundingClientRect()
            const third = box.height / 3
            const top = coords.top - box.top
            if (top < third || top > 2 * third) {
              const middle = (coords.top + coords.bottom) / 2 - box.top
              scroller.scrollBy?.({ top: middle - box.height / 2, behavior: 'smooth' })
            }
          }
          return {
            update(v, prev) {
              if (prev && v.state.selection.eq(prev.selection)) return
              if (!options.isEnabled() || scrolling || v.state.doc.content.size < 10) return
              const t = setTimeout(() => {
                timers.delete(t)
                check()
              }, options.debounceMs)
              timers.add(t)
            },
            destroy() {
              scroller.removeEventListener('scroll', onScroll)
              clearTimeout(scrollTimer)
              for (const t of timers) clearTimeout(t)
            },
          }
        },
      }),
    ]
  },
})
