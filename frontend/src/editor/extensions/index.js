// The editor's extensions, in order: the editor tries the input rules and
// keys of later extensions first. Writing aids are added to `aids` by their
// modules through registerEditorExtension; they run after the formatting
// extensions and before links and images.
import StarterKit from '@tiptap/starter-kit'
import TextStyle from '@tiptap/extension-text-style'
import TextAlign from '@tiptap/extension-text-align'
import Typography from '@tiptap/extension-typography'
import Link from '@tiptap/extension-link'
import { FontSizeMark } from './fontSizeMark.js'
import { IndentAttribute } from './indentAttribute.js'
import { ResizableImageWithView } from './resizableImageView.js'
import { HorizontalRule } from './horizontalRule.js'
import { Paragraph } from './paragraph.js'
import { FictionTypography } from './fictionTypography.js'
import { displayAids } from './writingAids.js'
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
    StarterKit.configure({ horizontalRule: false, paragraph: false }),
    Paragraph,
    TextStyle,
    FontSizeMark,
    IndentAttribute,
    TextAlign.configure({
      types: ['heading', 'paragraph'],
      alignments: ['left', 'center', 'right', 'justify'],
    }),
    ...displayAids(context),
    CyrillicHistoryKeys,
    Typography,
    FictionTypography.configure({
      globalEnabled: context.settings?.useRules !== false,
      rulesConfig: context.settings?.rules ?? null,
    }),
    ...aids,
    Link.configure({
      openOnClick: false,
      HTMLAttributes: { class: 'editor-link', target: '_blank', rel: 'noopener noreferrer nofollow' },
    }),
    ResizableImageWithView.configure({ allowBase64: true, HTMLAttributes: { class: 'editor-image' } }),
    HorizontalRule.configure({ HTMLAttributes: { class: 'editor-hr' } }),
  ]
}
