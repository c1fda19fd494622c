// The Vite settings both front ends build with: one entry document, one module script and one
// style sheet, the fonts inlined into the style sheet so the page needs nothing beside them.
// Plain settings without imports: each front end's config resolves its own packages.
import { fileURLToPath } from 'node:url';

// The resolve settings of the front end in `folder` (a file: URL): `~fontsource` names its own
// @fontsource packages, and unit tests run the stores as the page does (the browser build of
// Svelte).
export const frontEndResolve = (folder) => ({
  alias: { '~fontsource': fileURLToPath(new URL('./node_modules/@fontsource', folder)) },
  ...(process.env.VITEST ? { conditions: ['browser'] } : {}),
});

// The build settings, writing into `outDir`.
export const singleBundleBuild = (outDir) => ({
  outDir,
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
});
