import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The asset table embeds a fixed set of files, so every module is pinned to a named chunk;
// left alone the bundler would invent shared chunks whose names change with the code.
function chunkOf(id: string): string | undefined {
  const p = id.replace(/\\/g, '/');
  if (p.includes('/node_modules/') || p.includes('vite/preload-helper') || p.includes('modulepreload-polyfill')) {
    return 'index';
  }
  if (p.includes('/src/lib/desktop/core') || p.endsWith('/src/Logo.tsx')) return 'Logo';
  if (p.includes('/src/lib/desktop/event')) return 'event';
  if (p.includes('/src/lib/i18n/')) return 'i18n';
  if (p.endsWith('/src/store.ts')) return 'store';
  if (p.endsWith('/src/ApprovalView.tsx')) return 'ApprovalView';
  if (p.endsWith('/src/QuickView.tsx')) return 'QuickView';
  if (p.endsWith('/src/index.tsx') || p.endsWith('/src/index.css')) return 'index';
  if (p.includes('/src/')) return 'App';
  return undefined;
}

export default defineConfig({
  base: './',
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  worker: { format: 'es' },
  // The browser tests' hook into the console (window.__tessaryConsole): test builds only.
  define: { __TESSARY_TEST_HOOKS__: JSON.stringify(process.env.TESSARY_TEST_HOOKS === '1') },
  build: {
    outDir: process.env.TESSARY_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: { output: { manualChunks: chunkOf } },
  },
});
