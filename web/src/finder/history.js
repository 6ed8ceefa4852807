// Back and forward: the locations left behind, and those gone back from.
export function createHistory() {
  const backward = [];
  const forward = [];
  return {
    canGoBack: () => backward.length > 0,
    canGoForward: () => forward.length > 0,
    // Going somewhere new drops the road forward.
    leave(from) {
      backward.push(from);
      forward.length = 0;
    },
    back(current) {
      const to = backward.pop();
      if (to) forward.push(current);
      return to;
    },
    forward(current) {
      const to = forward.pop();
      if (to) backward.push(current);
      return to;
    },
  };
}
