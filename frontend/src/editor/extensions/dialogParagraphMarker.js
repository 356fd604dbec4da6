// Marks dialogue paragraphs (those that open with a long dash) so that the
// settings' dialogue colour can apply to them.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'

export const DialogParagraphMarker = Extension.create({
  name: 'dialogParagraphMarker',
  addOptions() {
    return { isEnabled: () => false }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      new Plugin({
        key: new PluginKey('dialogParagraphMarker'),
        props: {
          decorations(state) {
            if (!options.isEnabled()) return null
            const decos = []
            state.doc.descendants((node, pos) => {
              if (node.type.name !== 'paragraph') return true
              if (/^\u2014\s/.test(node.textContent)) {
                decos.push(Decoration.node(pos, pos + node.nodeSize, { 'data-dialog': 'true' }))
              }
              return false
            })
            return DecorationSet.create(state.doc, decos)
          },
        },
      }),
    ]
  },
})
