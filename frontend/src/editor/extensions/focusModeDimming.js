// Focus mode: every paragraph and heading away from the selection is dimmed.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'

export const FocusModeDimming = Extension.create({
  name: 'focusModeDimming',
  addOptions() {
    return { isFocusModeEnabled: () => false }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      new Plugin({
        key: new PluginKey('focusModeDimming'),
        props: {
          decorations(state) {
            if (!options.isFocusModeEnabled()) return null
            const { from, to } = state.selection
            const decos = []
            state.doc.descendants((node, pos) => {
              if (node.type.name !== 'paragraph' && node.type.name !== 'heading') return true
              const end = pos + node.nodeSize
              const within = (p) => p >= pos && p <= end
              const covered = from <= pos && to >= end
              if (!within(from) && !within(to) && !covered) decos.push(Decoration.node(pos, end, { class: 'focus-dim' }))
              return false
            })
            return DecorationSet.create(state.doc, decos)
          },
        },
      }),
    ]
  },
})
