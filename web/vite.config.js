import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { pageSettings, readBuildSettings } from './build-settings.mjs';

// Settings in the environment win; otherwise those of the build folder (KQ_BUILD_DIR, default ../build),
// so that a plain `npm test` builds the page for the site that the tests start.
const buildDir = process.env.KQ_BUILD_DIR || fileURLToPath(new URL('../build', import.meta.url));
const settings = pageSettings({ ...readBuildSettings(buildDir), ...process.env });
const siteFiles = ['/fonts/Inter-latin.woff2', '/fonts/InterTight-latin.woff2', '/media/beach-poster.webp'];

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/desktop/',
  publicDir: false,
  define: {
    __KQ_AUTH_BASE_URL__: JSON.stringify(settings.authBaseUrl),
    __KQ_AUTH_ANON_KEY__: JSON.stringify(settings.authAnonKey),
    __KQ_API_BASE_URL__: JSON.stringify(settings.apiBaseUrl),
    __KQ_MAKER_DOMAIN__: JSON.stringify(settings.makerDomain),
    __KQ_MORTGAGE_APP_ORIGIN__: JSON.stringify(settings.mortgageAppOrigin),
    __KQ_STORE_APP_ORIGIN__: JSON.stringify(settings.storeAppOrigin),
  },
  // The workbook reader runs SheetJS in a worker of its own; its file takes the library's name, as it is
  // the library's file, fetched the first time a workbook is opened. The upload's checksum worker keeps
  // its own name.
  worker: {
    format: 'es',
    rolldownOptions: {
      output: {
        entryFileNames: (chunk) => (chunk.name === 'checksum-worker' ? 'app/checksum-[hash].js' : 'app/xlsx-[hash].js'),
        chunkFileNames: 'app/xlsx-[hash].js',
      },
    },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The page script and its style sheet, and (once viewers import them on demand) one file per
    // document library: each app/<name>-<hash>.<ext>.
    assetsDir: 'app',
    rolldownOptions: {
      // Files of the site itself (fonts, background picture), outside this build.
      external: siteFiles,
      output: {
        entryFileNames: 'app/[name]-[hash].js',
        chunkFileNames: 'app/[name]-[hash].js',
        assetFileNames: 'app/[name]-[hash][extname]',
        // The archive viewer's reader goes with the library it runs.
        codeSplitting: {
          groups: [{ name: 'jszip.min', test: /node_modules[\\/]jszip[\\/]|src[\\/]viewers[\\/]zip-listing\.js/ }],
        },
      },
    },
  },
});
