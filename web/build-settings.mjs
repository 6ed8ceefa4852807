import { readFileSync } from 'node:fs';

// The settings a build folder was made with: its web-settings.env, KEY=VALUE lines ({} without one).
export function readBuildSettings(buildDir) {
  let text;
  try {
    text = readFileSync(`${buildDir}/web-settings.env`, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw err;
  }
  const settings = {};
  for (const line of text.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) settings[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return settings;
}

// The page's build-time settings: the release build passes its own through the environment (or its
// web-settings.env), the defaults are the local profile (the kq-site stand-in on port 8417).
export function pageSettings(env = process.env) {
  const authBaseUrl = env.KQ_AUTH_BASE_URL || 'http://localhost:8417/auth/v1';
  return {
    // The page appends "/auth/v1/..." itself, so it keeps the backend's origin: either form is accepted.
    authBaseUrl: authBaseUrl.replace(/\/+$/, '').replace(/\/auth\/v1$/, ''),
    authAnonKey:
      env.KQ_AUTH_ANON_KEY ||
      'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJrcSIsInJlZiI6ImtxbG9jYWx4eHh4eHh4Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDB9.nD7wRyZOkETmZpWfbJtKO36Bn7mjtiEF8sCqIDWeNjY',
    apiBaseUrl: (env.KQ_API_BASE_URL || 'http://localhost:8417/api').replace(/\/+$/, ''),
    makerDomain: env.KQ_MAKER_DOMAIN || 'localhost',
    mortgageAppOrigin: (env.KQ_MORTGAGE_APP_ORIGIN || 'http://mortgage.localhost:8417').replace(/\/+$/, ''),
    storeAppOrigin: (env.KQ_STORE_APP_ORIGIN || 'http://store.localhost:8417').replace(/\/+$/, ''),
  };
}
