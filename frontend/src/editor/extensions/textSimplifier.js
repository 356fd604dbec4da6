// Pasted HTML is simplified before the editor reads it; image files dropped
// onto the editor are uploaded into the document's folder or embedded.
import { Extension } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { simplifyAndCompact } from '../formatter/simplifyHtml.js'
import { getImageDimensions, processImageForEditor, uploadImage } from '../images.js'

export async function dropImage(view, file, pos, { settings = {}, docPath = '' } = {}) {
  const type = view.state.schema.nodes.resizableImage
  if (!type) return
  try {
    let attrs
    if (settings.insertImageAsLink && docPath) {
      let url
      try {
        url = await uploadImage(file, docPath)
      } catch (err) {
        throw err.status ? new Error('Upload failed') : err
      }
      const { width } = await getImageDimensions(file)
      attrs = { src: url, alt: file.name, width: Math.min(width, 500) }
    } else {
      const record = await processImageForEditor(file, 500)
      attrs = { src: record.src, alt: record.alt, width: record.width }
    }
    const at = Math.min(pos ?? view.state.selection.from, view.state.doc.content.size)
    view.dispatch(view.state.tr.insert(at, type.create(attrs)))
  } catch (err) {
    window.alert(err.message)
  }
}

export const TextSimplifier = Extension.create({
  name: 'textSimplifier',
  addOptions() {
    return { getEditorSettings: () => ({}), getDocPath: () => '' }
  },
  addProseMirrorPlugins() {
    const options = this.options
    return [
      new Plugin({
        key: new PluginKey('textSimplifier'),
        props: {
          transformPastedHTML(html) {
            try {
              return simplifyAndCompact(html)
            } catch (err) {
              console.error('Simplifying pasted HTML failed:', err)
              return html
            }
          },
          handleDrop(view, event, _slice, moved) {
            if (moved) return false
            const files = event.dataTransfer?.files
            if (!files || !files.length || !files[0].type.startsWith('image/')) return false
            event.preventDefault()
            const pos = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos
            dropImage(view, files[0], pos, { settings: options.getEditorSettings() ?? {}, docPath: options.getDocPath() ?? '' })
            return true
          },
        },
      }),
    ]
  },
})
