// Builds the portal into four files: index.html, one script bundle, one style sheet and the
// logo, all under /portal/ and nothing from other hosts. VELMO_PORTAL_OUT_DIR puts the output
// into the build tree.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  base: '/portal/',
  plugins: [react()],
  build: {
    outDir: process.env.VELMO_PORTAL_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0, // the logo stays a file of its own
    cssCodeSplit: false,
    modulePreload: { polyfill: false }, // no inline script in index.html
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
