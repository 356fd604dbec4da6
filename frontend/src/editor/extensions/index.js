// The editor's extensions, in order: the editor tries the input rules and
// keys of later extensions first. Writing aids are added to `aids` by their
// modules through registerEditorExtension; they run after the formatting
// extensions and before links and images.
import StarterKit from '@tiptap/starter-kit'
import TextStyle from '@tiptap/extension-text-style'
import TextAlign from '@tiptap/extension-text-align'
import Typography from '@tiptap/extension-typography'
import Link from '@tiptap/extension-link'
import { FontSize } from './fontSize.js'
import { Indent } from './indent.js'
import { EditorImage } from './image.js'
import { CyrillicHistoryKeys } from './keys.js'

const registered = []

// factory(context) -> extension or null; context is { settings, docPath,
// markdown, modes } of the editor being built.
export function registerEditorExtension(name, factory, { order = 0 } = {}) {
  const at = registered.findIndex((r) => r.name === name)
  if (at >= 0) registered.splice(at, 1)
  registered.push({ name, factory, order })
  registered.sort((a, b) => a.order - b.order)
}

export function buildExtensions(context = {}) {
  const aids = registered.map((r) => r.factory(context)).filter(Boolean)
  return [
    StarterKit.configure({
      horizontalRule: { HTMLAttributes: { class: 'editor-hr' } },
    }),
    TextStyle,
    FontSize,
    Indent,
    TextAlign.configure({
      types: ['heading', 'paragraph'],
      alignments: ['left', 'center', 'right', 'justify'],
    }),
    CyrillicHistoryKeys,
    Typography,
    ...aids,
    Link.configure({
      openOnClick: false,
      HTMLAttributes: { class: 'editor-link', target: '_blank', rel: 'noopener noreferrer nofollow' },
    }),
    EditorImage,
  ]
}
