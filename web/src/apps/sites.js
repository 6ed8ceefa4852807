// The sister sites, settings of the build: the mortgage broker (opened through the account hand-off)
// and the store.
export const mortgageAppOrigin = __KQ_MORTGAGE_APP_ORIGIN__;
export const storeAppOrigin = __KQ_STORE_APP_ORIGIN__;
