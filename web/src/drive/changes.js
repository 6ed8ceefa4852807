import { listenerSet } from '../listeners.js';

// Drive changes: the Finder notifies after a change it made; the desktop rebuilds its icons.
const driveChanges = listenerSet();

export function onDriveChange(listener) {
  return driveChanges.add(listener);
}

export function notifyDriveChange() {
  driveChanges.notify();
}
