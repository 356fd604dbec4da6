// Copies and cuts in the editor go into the clipboard history as well.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { addToClipboardHistory } from '../../stores/clipboardHistory.js'

export const ClipboardHistoryCapture = Extension.create({
  name: 'clipboardHistoryCapture',
  addProseMirrorPlugins() {
    const capture = (view) => {
      const { from, to, empty } = view.state.selection
      if (!empty) addToClipboardHistory(view.state.doc.textBetween(from, to, '\n'))
      return false // the copy or cut itself goes on as usual
    }
    return [
      new Plugin({
        key: new PluginKey('clipboardHistoryCapture'),
        props: { handleDOMEvents: { copy: capture, cut: capture } },
      }),
    ]
  },
})
