// The editor image with its on-screen view (Vue editors only).
import { VueNodeViewRenderer } from '@tiptap/vue-3'
import { ResizableImage } from './resizableImage.js'
import ResizableImageView from '../../components/editor/ResizableImage.vue'

export const ResizableImageWithView = ResizableImage.extend({
  addNodeView() {
    return VueNodeViewRenderer(ResizableImageView)
  },
})
