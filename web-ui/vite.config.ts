import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The console serves the built page from the resource root (resources/web-ui/dist), which the
// build copies beside the executable. Asset names carry content hashes: the console answers
// them with a one-year immutable cache header and index.html with no-cache.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: fileURLToPath(new URL('../resources/web-ui/dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2020',
  },
  server: {
    // `npm run dev` against a console on the default port.
    proxy: { '/api': 'http://127.0.0.1:8766' },
  },
})
