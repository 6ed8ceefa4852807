// What the page benchmarks share: the median of their samples, and the local site and headless Chromium
// of the browser tests.

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The browser tests' support module for the site binary of one build. It reads KQ_SITE_BIN as it loads,
// and the test modules a benchmark imports after it share that one load.
export async function pageSupport(siteBin) {
  process.env.KQ_SITE_BIN = siteBin;
  return import('../../web/tests/e2e/support.mjs');
}

// The local site with `users` signed up, and a headless Chromium; close() stops both.
export async function openSiteAndBrowser(support, users) {
  const site = await support.startSite(users);
  const browser = await support.launchBrowser();
  return {
    site,
    browser,
    async close() {
      await browser.close();
      await site.stop();
    },
  };
}
