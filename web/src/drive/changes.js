// Drive-change listeners: the Finder notifies after a change it made; the desktop rebuilds its icons.
const driveListeners = [];

// Adds a listener; the result removes it again (windows that close must not stay subscribed).
export function onDriveChange(listener) {
  driveListeners.push(listener);
  return () => {
    const index = driveListeners.indexOf(listener);
    if (index >= 0) driveListeners.splice(index, 1);
  };
}

export function notifyDriveChange() {
  for (const listener of [...driveListeners]) listener();
}
