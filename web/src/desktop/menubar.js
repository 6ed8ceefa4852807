import { openApp } from '../apps/open.js';
import { siteApps } from '../apps/catalogue.js';
import { signOut } from '../auth/session.js';
import { myDrive } from '../finder/location.js';
import { openFinder } from '../finder/open.js';
import { html } from '../ui/html.js';
import { showContextMenu } from '../ui/menu.js';
import { toast } from '../ui/toast.js';
import { listWindows, toggleWindow } from '../windows.js';

export function updateClock() {
  const clock = document.querySelector('.mb-clock');
  if (!clock) return;
  const now = new Date();
  clock.textContent = now.toLocaleString(undefined, { weekday: 'short', hour: 'numeric', minute: '2-digit' });
  clock.dateTime = now.toISOString();
}

// rows: [label, action] pairs, "-" for a separator; header: markup made by html``.
export function openBarMenu(button, rows, header) {
  const items = rows.map(([label, run]) => (label === '-' ? { sep: true } : { label, run }));
  const rect = button.getBoundingClientRect();
  showContextMenu(rect.left, rect.bottom + 4, items, {
    anchor: button,
    returnFocus: button,
    header: header ? String(html`<div class="menu-h">${header}</div>`) : undefined,
  });
}

const section = (s) => ({ t: 'section', s });

function uploadFiles() {
  openFinder(myDrive());
  setTimeout(() => document.querySelector('.win.active .f-up')?.click(), 50);
}

function windowRows() {
  const handles = listWindows();
  if (!handles.length) return [['No open windows', () => {}]];
  return handles.map((handle) => [
    handle.el.querySelector('.win-title').lastElementChild.textContent,
    () => (handle.minimized ? toggleWindow(handle.id) : handle.focus()),
  ]);
}

export function wireMenuBar(name, email) {
  const bar = document.querySelector('.menubar');
  const menus = {
    logo: () => [
      ['About Kestovar Desktop', () => toast('Kestovar Desktop: every Kestovar app and your Drive files on one desktop.')],
      ['Kestovar Dashboard', () => openApp(siteApps.home)],
      ['-'],
      ['Sign out', () => signOut()],
    ],
    user: () => [
      ['Account', () => openApp(siteApps.account)],
      ['Plan & points', () => openApp(siteApps.billing)],
      ['-'],
      ['Sign out', () => signOut()],
    ],
    file: () => [
      ['New Finder window', () => openFinder(myDrive(), true)],
      ['Upload files…', uploadFiles],
    ],
    go: () => [
      ['My Drive', () => openFinder(myDrive())],
      ['Recent', () => openFinder(section('recent'))],
      ['Starred', () => openFinder(section('starred'))],
      ['Shared', () => openFinder(section('shared'))],
      ['Trash', () => openFinder(section('trash'))],
    ],
    window: windowRows,
  };
  const accountHeader = html`<b>${name}</b><span>${email}</span>`;
  const wire = (button, rows, header) => button.addEventListener('click', () => openBarMenu(button, rows(), header));
  wire(bar.querySelector('.mb-logo'), menus.logo);
  wire(bar.querySelector('.mb-user'), menus.user, accountHeader);
  for (const button of bar.querySelectorAll('.mb-menus button')) wire(button, menus[button.dataset.m]);
}
