import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['node_modules/'] },
  js.configs.recommended,
  {
    files: ['src/**/*.js'],
    languageOptions: {
      globals: {
        ...globals.browser,
        // Replaced by the build (vite.config.js); harness pages define them on window.
        __KQ_AUTH_BASE_URL__: 'readonly',
        __KQ_AUTH_ANON_KEY__: 'readonly',
        __KQ_API_BASE_URL__: 'readonly',
        __KQ_MAKER_DOMAIN__: 'readonly',
        __KQ_MORTGAGE_APP_ORIGIN__: 'readonly',
        __KQ_STORE_APP_ORIGIN__: 'readonly',
      },
    },
  },
  {
    files: ['tests/harness/**/*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser } },
  },
  {
    files: ['*.js', '*.mjs', 'tests/**/*.mjs'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // Code that Playwright runs inside the page, with the modules that harness pages put on window.
    files: ['tests/e2e/**/*.mjs'],
    languageOptions: {
      globals: { ...globals.browser, kit: 'readonly', session: 'readonly', signin: 'readonly', drive: 'readonly', viewers: 'readonly' },
    },
  },
];
