// Focus mode: every paragraph and heading away from the selection is dimmed.
import { Extension } from '@tiptap/core'
import { PluginKey } from '@tiptap/pm/state'
import { Decoration } from '@tiptap/pm/view'
import { blockDecorationPlugin } from './blockDecorations.js'

export const FocusModeDimming = Extension.create({
  name: 'focusModeDimming',
  addOptions() {
    return { isFocusModeEnabled: () => false }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      blockDecorationPlugin({
        key: new PluginKey('focusModeDimming'),
        isEnabled: () => options.isFocusModeEnabled(),
        isBlock: (node) => node.type.name === 'paragraph' || node.type.name === 'heading',
        decorate: (node, pos, state) => {
          const { from, to } = state.selection
          const end = pos + node.nodeSize
          const within = (p) => p >= pos && p <= end
          const covered = from <= pos && to >= end
          return within(from) || within(to) || covered ? null : Decoration.node(pos, end, { class: 'focus-dim' })
        },
        // The blocks the selection left and those it reached change too.
        touched: (tr, oldState, newState) => {
          if (oldState.selection.eq(newState.selection) && !tr.docChanged) return []
          const old = oldState.selection
          return [
            [tr.mapping.map(old.from, -1), tr.mapping.map(old.to, 1)],
            [newState.selection.from, newState.selection.to],
          ]
        },
      }),
    ]
  },
})
