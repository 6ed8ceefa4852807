import { mortgageAppOrigin, storeAppOrigin } from './sites.js';
import { html, setMarkup } from '../ui/html.js';

// Ids with a meaning of their own: the dashboard pseudo-app is never in the dock, the file service
// opens the Finder, the mortgage broker gets the account hand-off, and "extra" is no app at all.
export const DASHBOARD_APP = 'home';
export const FILE_SERVICE_APP = 'drive';
export const MORTGAGE_APP = 'mortgage';
export const NOT_AN_APP = 'extra';

export const SWITCHER_SRC = '/assets/kq-apps.js?v=desktop1';
export const SWITCHER_WAIT_MS = 4000;

// The maker's web apps, used when the app switcher gives no list: id, name, note, URL, colour.
const fallbackRows = [
  ['drive', 'Drive', 'Your files, everywhere', '/app/#drive', '#3b82e6'],
  ['docs', 'Docs', 'Write and share documents', '/app/#docs', '#3f7dff'],
  ['sheets', 'Sheets', 'Spreadsheets and budgets', '/app/#sheets', '#1f9d55'],
  ['slides', 'Slides', 'Presentations', '/app/#slides', '#ff8a3d'],
  ['pdf', 'PDF', 'Edit, merge and compress PDFs', '/app/#pdf', '#e5484d'],
  ['sign', 'Sign', 'Sign and send PDFs', `${storeAppOrigin}/`, '#0e9f9a'],
  ['photos', 'Photos', 'Edit and sort pictures', '/app/#photos', '#2fb37a'],
  ['video', 'Video', 'Cut and caption videos', '/app/#video', '#e8513a'],
  ['mortgage', 'Mortgage', 'Compare and apply for mortgages', `${mortgageAppOrigin}/`, '#b45309'],
];

// An app's icon is markup text: the switcher gives the outer markup of its own icons.
function letterTile(name, color) {
  const letter = Array.from(name)[0] ?? '';
  return String(
    html`<span class="kqa-ico" aria-hidden="true" style="background:${color}"><svg viewBox="0 0 24 24"><text x="12" y="16" text-anchor="middle" font-size="11" fill="#fff" stroke="none">${letter}</text></svg></span>`,
  );
}

export const fallbackCatalogue = fallbackRows.map(([id, name, note, href, color]) => ({
  id,
  name,
  note,
  href,
  color,
  iconHtml: letterTile(name, color),
}));

// Pages of the maker's own site, opened from the logo and account menus.
const siteApp = (id, name, href) => ({ id, name, note: '', href, color: '#ff7a3d', iconHtml: '' });
export const siteApps = {
  home: siteApp('home', 'Dashboard', '/app/#apps'),
  account: siteApp('account', 'Account', '/app/#account'),
  billing: siteApp('billing', 'Plan & points', '/app/#billing'),
};

// Empty until the first catalogue load settles; replaced by every load.
let appCatalogue = [];

export const currentCatalogue = () => appCatalogue;

export function setAppCatalogue(list) {
  appCatalogue = list;
}

export function findApp(id) {
  return appCatalogue.find((entry) => entry.id === id) ?? null;
}

// An app the switcher links to that the catalogue does not hold.
export const linkedApp = (id, name, note, href) => ({ id, name, note, href, iconHtml: '', color: '#ff7a3d' });

// The switcher's panel, read in document order once its query field has asked for every app.
function readSwitcherList() {
  document.querySelector('kq-apps.kqa-portal .kqa-q')?.dispatchEvent(new Event('input', { bubbles: true }));
  const seen = new Set();
  const list = [];
  for (const link of document.querySelectorAll('kq-apps.kqa-portal a[data-app]')) {
    const id = link.getAttribute('data-app');
    if (!id || id === NOT_AN_APP || seen.has(id)) continue;
    seen.add(id);
    const icon = link.querySelector('.kqa-ico');
    list.push({
      id,
      name: link.querySelector('strong')?.textContent ?? id,
      note: link.title,
      href: link.href,
      iconHtml: icon ? icon.outerHTML : '',
      color: icon ? icon.style.background : '#555',
    });
  }
  return list;
}

// Settles once, never fails: the switcher's list, or the built-in one after 4,000 ms, on a failed
// load, without the host element, or when the switcher lists nothing.
export function loadAppCatalogue() {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (list) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(list.length ? list : fallbackCatalogue);
    };
    const timer = setTimeout(() => settle(fallbackCatalogue), SWITCHER_WAIT_MS);
    const script = document.createElement('script');
    script.src = SWITCHER_SRC;
    script.defer = true;
    script.addEventListener('error', () => settle(fallbackCatalogue));
    script.addEventListener('load', () => {
      const host = document.getElementById('kq-apps-host');
      if (!host) {
        settle(fallbackCatalogue);
        return;
      }
      setMarkup(host, html`<kq-apps current="desktop" theme="dark"></kq-apps>`);
      requestAnimationFrame(() => settle(readSwitcherList()));
    });
    document.head.append(script);
  });
}
