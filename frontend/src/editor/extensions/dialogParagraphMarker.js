// Marks dialogue paragraphs (those that open with a long dash) so that the
// settings' dialogue colour can apply to them.
import { Extension } from '@tiptap/core'
import { PluginKey } from '@tiptap/pm/state'
import { Decoration } from '@tiptap/pm/view'
import { blockDecorationPlugin } from './blockDecorations.js'

export const DialogParagraphMarker = Extension.create({
  name: 'dialogParagraphMarker',
  addOptions() {
    return { isEnabled: () => false }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      blockDecorationPlugin({
        key: new PluginKey('dialogParagraphMarker'),
        isEnabled: () => options.isEnabled(),
        isBlock: (node) => node.type.name === 'paragraph',
        decorate: (node, pos) =>
          /^\u2014\s/.test(node.textContent) ? Decoration.node(pos, pos + node.nodeSize, { 'data-dialog': 'true' }) : null,
      }),
    ]
  },
})
