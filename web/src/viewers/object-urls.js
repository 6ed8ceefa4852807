import { onWindowsChange } from '../windows.js';

// The object URLs that each content area shows: released when the area is drawn again and when its
// window is gone (closed one by one, or all at once at sign-out).
const shown = new Map();

onWindowsChange(() => {
  for (const area of shown.keys()) {
    if (!area.isConnected) releaseUrls(area);
  }
});

export function releaseUrls(area) {
  for (const url of shown.get(area) ?? []) URL.revokeObjectURL(url);
  shown.delete(area);
}

export function keepUrl(area, url) {
  if (!area.isConnected) {
    URL.revokeObjectURL(url);
    return;
  }
  const urls = shown.get(area) ?? [];
  urls.push(url);
  shown.set(area, urls);
}
