import { pageRoot } from '../dom.js';
import { escapeHtml } from '../ui/escape.js';
import { signInWithGoogle, signInWithPassword } from './signin.js';

const MISMATCH = "That email or password didn't match. Try again.";

export function renderLogin(message = '') {
  document.title = 'Sign in · Kestovar Desktop';
  pageRoot.innerHTML = `<main class="login" id="desk"><div class="login-card">
<img src="/favicon.svg" alt="" width="56" height="56">
<h1>Kestovar Desktop</h1>
<p class="sub">Sign in with your Kestovar account.</p>
<form class="lform" novalidate>
<label for="le">Email</label>
<input id="le" type="email" autocomplete="email" required>
<label for="lp">Password</label>
<input id="lp" type="password" autocomplete="current-password" required>
<p class="lerr" role="alert">${escapeHtml(message)}</p>
<button class="btn pri" type="submit">Sign in</button>
</form>
<div class="or"><span>or</span></div>
<button class="btn gbtn" type="button">Continue with Google</button>
<p class="fine">Only verified accounts can sign in. You'll be signed out after 15 minutes without activity.<br><a href="/signup/">Create an account</a></p>
</div></main>`;

  const form = pageRoot.querySelector('.lform');
  const emailField = pageRoot.querySelector('#le');
  const passwordField = pageRoot.querySelector('#lp');
  const errorLine = pageRoot.querySelector('.lerr');
  const submit = form.querySelector('button[type="submit"]');

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    errorLine.textContent = '';
    const email = emailField.value.trim();
    const password = passwordField.value;
    if (!email || !password) {
      errorLine.textContent = 'Enter your email and password.';
      submit.disabled = false;
      return;
    }
    try {
      await signInWithPassword(email, password);
      // The session notification replaces this screen; the button stays disabled until then.
    } catch (err) {
      const text = err instanceof Error ? err.message : String(err);
      errorLine.textContent = /confirm|verif/i.test(text) ? text : MISMATCH;
      submit.disabled = false;
    }
  });

  pageRoot.querySelector('.gbtn').addEventListener('click', async () => {
    try {
      await signInWithGoogle();
    } catch (err) {
      errorLine.textContent = err instanceof Error ? err.message : String(err);
    }
  });

  emailField.focus();
}
