// Decorations on whole blocks (paragraphs, headings) kept in plugin state.
// Working them out for the whole document on every update cost as much as the
// document is long; here a change looks again only at the blocks it touched,
// plus the ranges the caller names (for instance where the selection was and
// is). The whole document is gone through only when the aid is switched on.
import { getChangedRanges } from '@tiptap/core'
import { Plugin } from '@tiptap/pm/state'
import { DecorationSet } from '@tiptap/pm/view'

// key: a PluginKey; isEnabled(): whether the aid is on; isBlock(node): the
// blocks decorated (others are descended into); decorate(node, pos, state):
// a Decoration for the block or null; touched(tr, oldState, newState): extra
// ranges [from, to] of the new document to look at again.
export function blockDecorationPlugin({ key, isEnabled, isBlock, decorate, touched = () => [] }) {
  const collect = (state, from, to, out) => {
    state.doc.nodesBetween(from, to, (node, pos) => {
      if (!isBlock(node)) return true
      const deco = decorate(node, pos, state)
      if (deco) out.push(deco)
      return false
    })
  }
  const build = (state) => {
    const decos = []
    collect(state, 0, state.doc.content.size, decos)
    return DecorationSet.create(state.doc, decos)
  }
  return new Plugin({
    key,
    state: {
      init: (_, state) => {
        const enabled = !!isEnabled()
        return { enabled, set: enabled ? build(state) : DecorationSet.empty }
      },
      apply(tr, prev, oldState, newState) {
        const enabled = !!isEnabled()
        if (!enabled) return prev.enabled ? { enabled, set: DecorationSet.empty } : prev
        if (!prev.enabled) return { enabled, set: build(newState) }
        const ranges = [
          ...(tr.docChanged ? getChangedRanges(tr).map(({ newRange }) => [newRange.from, newRange.to]) : []),
          ...touched(tr, oldState, newState),
        ]
        if (!ranges.length) return prev
        let set = tr.docChanged ? prev.set.map(tr.mapping, tr.doc) : prev.set
        const size = newState.doc.content.size
        for (const [a, b] of ranges) {
          const from = Math.max(0, Math.min(a, b, size))
          const to = Math.min(size, Math.max(a, b, from + 1))
          // Whole blocks: from the start of the first block in the range to
          // the end of the last.
          let start = from
          let end = to
          newState.doc.nodesBetween(from, to, (node, pos) => {
            if (!isBlock(node)) return true
            start = Math.min(start, pos)
            end = Math.max(end, pos + node.nodeSize)
            return false
          })
          // find() also gives the neighbours that only touch the range.
          set = set.remove(set.find(start, end).filter((d) => d.from >= start && d.to <= end))
          const decos = []
          collect(newState, start, end, decos)
          set = set.add(newState.doc, decos)
        }
        return { enabled, set }
      },
    },
    props: {
      decorations(state) {
        return key.getState(state).set
      },
    },
  })
}
