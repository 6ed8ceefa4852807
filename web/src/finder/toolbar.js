const SEARCH_DELAY = 300;

const pressed = (on) => (on ? 'true' : 'false');

// The toolbar's buttons, its file picker and its search field, wired to the view's actions.
export function wireToolbar(root, actions) {
  const $ = (selector) => root.querySelector(selector);
  const fileInput = $('.f-file');
  const searchInput = $('.f-q');
  $('.f-back').addEventListener('click', actions.back);
  $('.f-fwd').addEventListener('click', actions.forward);
  $('.f-vg').addEventListener('click', () => actions.viewAs('grid'));
  $('.f-vl').addEventListener('click', () => actions.viewAs('list'));
  $('.f-prev').addEventListener('click', actions.togglePreview);
  $('.f-new').addEventListener('click', actions.newFolder);
  $('.f-up').addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    const files = [...fileInput.files];
    fileInput.value = '';
    if (files.length) actions.upload(files);
  });
  let searchTimer = 0;
  searchInput.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const q = searchInput.value.trim();
      if (q) actions.search(q);
    }, SEARCH_DELAY);
  });
  return { pickFiles: () => fileInput.click() };
}

export function showToolbarState(root, { canGoBack, canGoForward, viewMode }) {
  root.querySelector('.f-back').disabled = !canGoBack;
  root.querySelector('.f-fwd').disabled = !canGoForward;
  root.querySelector('.f-vg').setAttribute('aria-pressed', pressed(viewMode === 'grid'));
  root.querySelector('.f-vl').setAttribute('aria-pressed', pressed(viewMode === 'list'));
}
