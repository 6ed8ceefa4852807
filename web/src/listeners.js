// A listener set: `add` returns the function that removes the listener again (windows that close must
// not stay subscribed); `notify` calls every listener synchronously, in the order they were added.
export function listenerSet() {
  const listeners = [];
  return {
    add(listener) {
      listeners.push(listener);
      return () => {
        const index = listeners.indexOf(listener);
        if (index >= 0) listeners.splice(index, 1);
      };
    },
    notify(...args) {
      for (const listener of [...listeners]) listener(...args);
    },
  };
}
