let hideTimer = 0;

export function toast(message, bad = false, action) {
  let el = document.getElementById('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    document.body.append(el);
  }
  el.setAttribute('role', bad ? 'alert' : 'status');
  el.className = 'toast show' + (bad ? ' bad' : '') + (action ? ' act' : '');
  el.textContent = message;
  if (action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = action.label;
    button.addEventListener('click', () => {
      el.classList.remove('show');
      action.run();
    });
    el.append(button);
  }
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => el.classList.remove('show'), action ? 7000 : 3800);
}
