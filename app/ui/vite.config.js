import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { frontEndResolve, singleBundleBuild } from '../../tools/front-end/vite-build.mjs';

// One entry document, one module script and one style sheet; the fonts are inlined into the
// style sheet so the page needs nothing beside these three files.
export default defineConfig({
  plugins: [svelte()],
  resolve: frontEndResolve(new URL('./', import.meta.url)),
  build: singleBundleBuild(process.env.KESTU_UI_OUT_DIR || 'dist'),
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.js'],
    // Generous: the paging tests walk thousands of rows through the stores, and CI shares two
    // cores with the C++ tests; a hang still fails.
    testTimeout: 30000,
  },
});
