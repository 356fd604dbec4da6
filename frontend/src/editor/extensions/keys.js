// Undo and redo also answer the Cyrillic letter on the Z key, so they work
// with a Russian keyboard layout.
import { Extension } from '@tiptap/core'

export const CyrillicHistoryKeys = Extension.create({
  name: 'cyrillicHistoryKeys',
  addKeyboardShortcuts() {
    return {
      'Mod-я': () => this.editor.commands.undo(),
      'Mod-Я': () => this.editor.commands.undo(),
      'Shift-Mod-я': () => this.editor.commands.redo(),
      'Shift-Mod-Я': () => this.editor.commands.redo(),
    }
  },
})
