// Harness pages under tests/harness/, served at the site's own origin so the modules they load
// unbundled talk to the real site with the stored session.
import { PAGE_URL, settings, sourceFile } from './support.mjs';

// Once the page's modules are in, the route is taken away again: while any route is set, every request
// of the page (upload chunks too) passes through the browser's interception and is much slower. A
// page that starts workers from those modules later (the upload's checksum) keeps it: `keepServing`.
export async function openHarness(page, name, readyFlag, { keepServing = false } = {}) {
  const pattern = '**/desktop/__harness/**';
  await page.route(pattern, (route) => {
    const file = sourceFile(new URL(route.request().url()).pathname.replace('/desktop/__harness', ''));
    return file ? route.fulfill({ body: file.body, contentType: file.type }) : route.fulfill({ status: 404 });
  });
  await page.goto(`${PAGE_URL}__harness/tests/harness/${name}?settings=${encodeURIComponent(JSON.stringify(settings))}`);
  await page.waitForFunction((flag) => window[flag], readyFlag);
  if (!keepServing) await page.unroute(pattern);
}
