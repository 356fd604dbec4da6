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
    // Mounting the editor or a dialog with its stores is real work: on a
    // machine kept busy by other jobs it takes several seconds, so 5 s would
    // fail tests that are right. A test of a time limit goes by fake timers or
    // by the order of events, never by this limit.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // The bubble menu's tippy.js is CommonJS when Node loads it unbundled.
    server: { deps: { inline: ['tippy.js', '@tiptap/extension-bubble-menu', '@tiptap/vue-3'] } },
  },
})
