import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { frontEndResolve, singleBundleBuild } from '../../tools/front-end/vite-build.mjs';

// The seven files the server embeds: the page, one module script and one style sheet (the
// logo font inlined into it), and from public/ the manifest, the service worker and two icons.
export default defineConfig({
  plugins: [svelte()],
  resolve: frontEndResolve(new URL('./', import.meta.url)),
  build: singleBundleBuild(process.env.KESTU_REMOTE_WEB_OUT_DIR || 'dist'),
  test: {
    environment: 'node',
    include: ['tests/**/*.test.js'],
  },
});
