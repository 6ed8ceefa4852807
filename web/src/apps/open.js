import { accountHandoffToken } from '../drive/index.js';
import { myDrive } from '../finder/location.js';
import { openFinder } from '../finder/open.js';
import { listWindows, openWindow, toggleWindow } from '../windows.js';
import { DASHBOARD_APP, FILE_SERVICE_APP, MORTGAGE_APP, NOT_AN_APP, findApp, linkedApp, siteApps } from './catalogue.js';
import { mortgageAppOrigin } from './sites.js';

export const APP_FRAME_ALLOW = 'microphone; camera; clipboard-read; clipboard-write; fullscreen; display-capture';

const appWindowId = (id) => `app-${id}`;
const isOpen = (windowId) => listWindows().some((handle) => handle.id === windowId);

export function showWindow(windowId) {
  const handle = listWindows().find((h) => h.id === windowId);
  if (!handle) return;
  if (handle.minimized) toggleWindow(windowId);
  handle.focus();
}

// The URL that signs the user into the mortgage broker's site; any failure keeps the plain URL.
export async function accountHandoffUrl(url) {
  const tokenHash = await accountHandoffToken();
  return tokenHash ? `${mortgageAppOrigin}/auth-kestovar.html#kq_handoff=${encodeURIComponent(tokenHash)}` : url;
}

// An open app is never reloaded: the window manager brings its window forward and drops the new frame.
export function openApp(entry) {
  if (entry.id === FILE_SERVICE_APP) {
    openFinder(myDrive());
    return;
  }
  const body = document.createElement('div');
  body.className = 'appwin';
  const frame = document.createElement('iframe');
  frame.title = entry.name;
  frame.setAttribute('allow', APP_FRAME_ALLOW);
  body.append(frame);
  if (entry.id === MORTGAGE_APP) {
    accountHandoffUrl(entry.href).then((url) => {
      frame.src = url;
    });
  } else {
    frame.src = entry.href;
  }
  openWindow({
    id: appWindowId(entry.id),
    title: entry.name,
    icon: entry.iconHtml ? `<span class="wt-ic">${entry.iconHtml}</span>` : '',
    body,
    w: 1100,
    h: 680,
  });
}

function bringForwardOrOpen(entry) {
  const windowId = appWindowId(entry.id);
  if (isOpen(windowId)) showWindow(windowId);
  else openApp(entry);
}

// The "Open With" hook of the item menus.
export function openAppById(id) {
  const entry = findApp(id);
  if (entry) bringForwardOrOpen(entry);
}

// Clicks on the switcher's links open the app on the desktop instead of leaving the page.
export function onSwitcherClick(event) {
  const link = event.target instanceof Element ? event.target.closest('kq-apps a[data-app]') : null;
  if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
  const id = link.getAttribute('data-app');
  let entry = findApp(id);
  if (!entry && id !== NOT_AN_APP) {
    entry = linkedApp(id, link.querySelector('strong')?.textContent ?? id, link.title, link.href);
  }
  if (!entry) return;
  event.preventDefault();
  event.stopPropagation();
  document.querySelector('kq-apps.kqa-portal .kqa-x')?.click();
  if (id === DASHBOARD_APP) openApp({ ...entry, href: siteApps.home.href });
  else if (id === FILE_SERVICE_APP) openFinder(myDrive());
  else bringForwardOrOpen(entry);
}
