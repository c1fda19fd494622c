import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// One entry document, one module script and one style sheet; the fonts are inlined into the
// style sheet so the page needs nothing beside these three files.
export default defineConfig({
  plugins: [svelte()],
  resolve: {
    alias: { '~fontsource': here('./node_modules/@fontsource') },
    // Unit tests run the stores as the page does (the browser build of Svelte).
    ...(process.env.VITEST ? { conditions: ['browser'] } : {}),
  },
  build: {
    outDir: process.env.KESTU_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 1024 * 1024,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.js'],
    // Generous: the paging tests walk thousands of rows through the stores, and CI shares two
    // cores with the C++ tests; a hang still fails.
    testTimeout: 30000,
  },
});
