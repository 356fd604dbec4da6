// Keeps a selection visible while something else (a dialog) has the focus.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'

export const PersistentSelection = Extension.create({
  name: 'persistentSelection',
  addOptions() {
    return { className: 'persistent-selection' }
  },
  addProseMirrorPlugins() {
    const editor = this.editor
    const options = this.options
    return [
      new Plugin({
        key: new PluginKey('persistentSelection'),
        props: {
          decorations(state) {
            const { from, to, empty } = state.selection
            if (empty || editor.isFocused) return null
            return DecorationSet.create(state.doc, [Decoration.inline(from, to, { class: options.className })])
          },
        },
      }),
    ]
  },
})
