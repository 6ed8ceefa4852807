import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cookieDomainApplies, signedInCookieText } from '../../src/auth/cookie.js';

describe('signed-in cookie', () => {
  test('signed in: 30 days for the domain and its sub-domains', () => {
    assert.equal(
      signedInCookieText(true, 'kestovar.example'),
      'kq_signed_in=1; Domain=.kestovar.example; Path=/; Max-Age=2592000; Secure; SameSite=Lax',
    );
  });
  test('signed out: expired at once', () => {
    assert.equal(
      signedInCookieText(false, 'kestovar.example'),
      'kq_signed_in=; Domain=.kestovar.example; Path=/; Max-Age=0; Secure; SameSite=Lax',
    );
  });

  const hosts = [
    ['the domain itself', 'kestovar.example', true],
    ['a sub-domain', 'www.kestovar.example', true],
    ['letter case of the host', 'WWW.Kestovar.Example', true],
    ['a host that only ends with the same letters', 'evilkestovar.example', false],
    ['another domain', 'example.org', false],
  ];
  for (const [name, host, expected] of hosts) {
    test(`written for ${name}: ${expected}`, () => assert.equal(cookieDomainApplies(host, 'kestovar.example'), expected));
  }
});
