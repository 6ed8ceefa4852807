import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { pageSettings } from './build-settings.mjs';

const settings = pageSettings();

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/desktop/',
  publicDir: false,
  define: {
    __KQ_AUTH_BASE_URL__: JSON.stringify(settings.authBaseUrl),
    __KQ_AUTH_ANON_KEY__: JSON.stringify(settings.authAnonKey),
    __KQ_API_BASE_URL__: JSON.stringify(settings.apiBaseUrl),
    __KQ_MAKER_DOMAIN__: JSON.stringify(settings.makerDomain),
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The page script and its style sheet, and (once viewers import them on demand) one file per
    // document library: each app/<name>-<hash>.<ext>.
    assetsDir: 'app',
    rolldownOptions: {
      output: {
        entryFileNames: 'app/[name]-[hash].js',
        chunkFileNames: 'app/[name]-[hash].js',
        assetFileNames: 'app/[name]-[hash][extname]',
      },
    },
  },
});
