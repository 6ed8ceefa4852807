// The build fills these in; harness pages load the modules unbundled and take them from the query.
const settings = JSON.parse(new URLSearchParams(location.search).get('settings'));
window.__KQ_AUTH_BASE_URL__ = settings.authBaseUrl;
window.__KQ_AUTH_ANON_KEY__ = settings.authAnonKey;
window.__KQ_API_BASE_URL__ = settings.apiBaseUrl;
window.__KQ_MAKER_DOMAIN__ = settings.makerDomain;
