import { DASHBOARD_APP, FILE_SERVICE_APP, currentCatalogue, findApp } from '../apps/catalogue.js';
import { openApp } from '../apps/open.js';
import { uiIcons } from '../files/index.js';
import { myDrive } from '../finder/location.js';
import { openFinder } from '../finder/open.js';
import { html, setMarkup } from '../ui/html.js';
import { listWindows, toggleWindow } from '../windows.js';

const dot = html`<span class="dk-dot" aria-hidden="true"></span>`;
const tip = (text) => html`<span class="dk-tip" aria-hidden="true">${text}</span>`;

// Numbered Finder windows are not toggled: only the window "finder" is.
function toggleFinder() {
  if (!toggleWindow('finder')) openFinder(myDrive());
}

function onDockClick(button) {
  if (button.dataset.id === 'finder') toggleFinder();
  else if (button.dataset.id === 'trash') openFinder({ t: 'section', s: 'trash' });
  else if (button.dataset.app === FILE_SERVICE_APP) toggleFinder();
  else {
    const entry = findApp(button.dataset.app);
    if (entry && !toggleWindow(`app-${entry.id}`)) openApp(entry);
  }
}

export function renderDock() {
  const list = document.querySelector('.dock-ul');
  if (!list) return;
  const open = new Set(listWindows().map((handle) => handle.id));
  const finderOpen = [...open].some((id) => id.startsWith('finder'));
  const apps = currentCatalogue().filter((entry) => entry.id !== DASHBOARD_APP);
  const appItems = apps.map((entry) => {
    const isOpen = open.has(`app-${entry.id}`);
    return html`<li><button type="button" class="dk" data-app="${entry.id}" aria-label="${entry.name}${isOpen ? ' (open)' : ''}"><span class="dk-ic"></span>${tip(entry.name)}${isOpen ? dot : ''}</button></li>`;
  });
  setMarkup(
    list,
    html`<li><button type="button" class="dk" data-id="finder" aria-label="Finder${finderOpen ? ' (open)' : ''}"><span class="dk-ic dk-finder">${uiIcons.finder}</span>${tip('Finder')}${finderOpen ? dot : ''}</button></li>${appItems}<li class="dk-sep" aria-hidden="true"></li><li><button type="button" class="dk" data-id="trash" aria-label="Trash"><span class="dk-ic dk-trash">${uiIcons.trash}</span>${tip('Trash')}</button></li>`,
  );
  // The apps' icons are their own markup (the switcher's, or the built-in letter tiles).
  list.querySelectorAll('.dk[data-app] .dk-ic').forEach((icon, i) => {
    icon.innerHTML = apps[i].iconHtml;
  });
  for (const button of list.querySelectorAll('.dk')) button.addEventListener('click', () => onDockClick(button));
}
