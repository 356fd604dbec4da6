import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The C++ server embeds dist/ and serves it at "/", so assets must stay under
// dist/assets with absolute /assets/ URLs in index.html.
export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:8080',
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    // The bubble menu's tippy.js is CommonJS when Node loads it unbundled.
    server: { deps: { inline: ['tippy.js', '@tiptap/extension-bubble-menu', '@tiptap/vue-3'] } },
  },
})
