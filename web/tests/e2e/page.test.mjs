// The built page document and the sign-in screen's fixed texts, element by element; and the road
// from "Create an account" to a verified account on the local site.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { PAGE_URL, desktopAccount, distDir, launchBrowser, signInWithPassword, startSite } from './support.mjs';

let site;
let browser;

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

// Runs in the page: each element as [tag, attributes, own text] or [tag, attributes, own text, children],
// of the sign-in screen's root (html null) or of a parsed document.
function structure(html) {
  const describe = (el) => {
    const attrs = Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
    const kids = [...el.children].map(describe);
    const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    return kids.length ? [el.localName, attrs, text, kids] : [el.localName, attrs, text];
  };
  if (html === null) return [...document.getElementById('root').children].map(describe);
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  return {
    doctype: parsed.doctype?.name,
    html: [...parsed.documentElement.attributes].map((a) => [a.name, a.value]),
    head: [...parsed.head.children].map(describe),
    body: [...parsed.body.children].map(describe),
  };
}

test('the built index.html holds the document the page is made of', async () => {
  const page = await browser.newPage();
  await page.goto(new URL('/favicon.svg', PAGE_URL).href);
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  const doc = await page.evaluate(structure, html);
  assert.equal(doc.doctype, 'html');
  assert.deepEqual(doc.html, [['lang', 'en']]);
  const [script, style] = doc.head.slice(-2);
  assert.match(script[1].src, /^\/desktop\/app\/index-[\w-]+\.js$/);
  assert.match(style[1].href, /^\/desktop\/app\/index-[\w-]+\.css$/);
  assert.deepEqual(doc.head, [
    ['meta', { charset: 'utf-8' }, ''],
    ['meta', { name: 'viewport', content: 'width=device-width, initial-scale=1, viewport-fit=cover' }, ''],
    ['title', {}, 'Kestovar Desktop'],
    ['meta', { name: 'description', content: 'Every Kestovar app and your Drive files on one desktop.' }, ''],
    ['meta', { name: 'robots', content: 'noindex' }, ''],
    ['link', { rel: 'icon', href: '/favicon.svg', type: 'image/svg+xml' }, ''],
    ['meta', { name: 'theme-color', content: '#16110e' }, ''],
    ['script', { type: 'module', crossorigin: '', src: script[1].src }, ''],
    ['link', { rel: 'stylesheet', crossorigin: '', href: style[1].href }, ''],
  ]);
  assert.deepEqual(doc.body, [
    ['a', { class: 'skip', href: '#desk' }, 'Skip to desktop'],
    ['div', { id: 'root' }, ''],
    ['div', { id: 'live', class: 'sr', 'aria-live': 'polite' }, ''],
  ]);
  // The site serves exactly this build.
  assert.equal(await (await page.request.get(PAGE_URL)).text(), html);
  await page.close();
});

test("the sign-in screen's elements and fixed texts", async () => {
  const page = await browser.newPage();
  await page.goto(PAGE_URL);
  await page.waitForSelector('main.login');
  assert.equal(await page.title(), 'Sign in · Kestovar Desktop');
  const screen = await page.evaluate(structure, null);
  assert.deepEqual(screen, [
    ['main', { class: 'login', id: 'desk' }, '', [
      ['div', { class: 'login-card' }, '', [
        ['img', { src: '/favicon.svg', alt: '', width: '56', height: '56' }, ''],
        ['h1', {}, 'Kestovar Desktop'],
        ['p', { class: 'sub' }, 'Sign in with your Kestovar account.'],
        ['form', { class: 'lform', novalidate: '' }, '', [
          ['label', { for: 'le' }, 'Email'],
          ['input', { id: 'le', type: 'email', autocomplete: 'email', required: '' }, ''],
          ['label', { for: 'lp' }, 'Password'],
          ['input', { id: 'lp', type: 'password', autocomplete: 'current-password', required: '' }, ''],
          ['p', { class: 'lerr', role: 'alert' }, ''],
          ['button', { class: 'btn pri', type: 'submit' }, 'Sign in'],
        ]],
        ['div', { class: 'or' }, '', [['span', {}, 'or']]],
        ['button', { class: 'btn gbtn', type: 'button' }, 'Continue with Google'],
        ['p', { class: 'fine' }, "Only verified accounts can sign in. You'll be signed out after 15 minutes without activity.", [
          ['br', {}, ''],
          ['a', { href: '/signup/' }, 'Create an account'],
        ]],
      ]],
    ]],
  ]);
  await page.close();
});

test('"Create an account" leads to an unverified account, and its confirmation link to the desktop', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const grace = { email: 'grace@example.test', password: 'analytical engine' };
  await page.goto(PAGE_URL);
  await page.click('a:text-is("Create an account")');
  await page.waitForURL(new URL('/signup/', PAGE_URL).href);
  await page.fill('#email', grace.email);
  await page.fill('#password', grace.password);
  await page.fill('#name', 'Grace');
  await page.click('button[type="submit"]');
  const link = await page.getAttribute('a.confirm', 'href');
  assert.match(link, /^\/signup\/confirm\?token=/);

  await page.goto(PAGE_URL);
  await signInWithPassword(page, grace);
  await page.waitForFunction(() => document.querySelector('.lerr').textContent === 'Email not confirmed');

  await page.goto(new URL(link, PAGE_URL).href);
  assert.equal(await page.textContent('h1'), 'Email confirmed');
  await page.click('a:text-is("Sign in")');
  await page.waitForURL(PAGE_URL);
  await signInWithPassword(page, grace);
  assert.equal((await desktopAccount(page)).email, grace.email);
  await context.close();
});
