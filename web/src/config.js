// Build-time settings, filled in by the build (see vite.config.js).
export const authBaseUrl = __KQ_AUTH_BASE_URL__;
export const authAnonKey = __KQ_AUTH_ANON_KEY__;
export const apiBaseUrl = __KQ_API_BASE_URL__;
export const makerCookieDomain = __KQ_MAKER_DOMAIN__;
