import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { isVerifiedUser, parseStoredSession, sessionFromResponse } from '../../src/auth/record.js';

const NOW_MS = 1_767_225_600_900; // a fractional second, to show the rounding down
const NOW_S = 1_767_225_600;
const user = { email: 'a@example.test' };

describe('sessionFromResponse expiry', () => {
  const cases = [
    ['expires_at wins over expires_in', { expires_at: 1_800_000_000, expires_in: 60 }, 1_800_000_000],
    ['expires_at 0 is kept (present, not null)', { expires_at: 0, expires_in: 60 }, 0],
    ['null expires_at falls back to expires_in', { expires_at: null, expires_in: 120 }, NOW_S + 120],
    ['only expires_in', { expires_in: 7200 }, NOW_S + 7200],
    ['expires_in 0 is kept', { expires_in: 0 }, NOW_S],
    ['neither: one hour', {}, NOW_S + 3600],
    ['both null: one hour', { expires_at: null, expires_in: null }, NOW_S + 3600],
  ];
  for (const [name, fields, expected] of cases) {
    test(name, () => {
      const s = sessionFromResponse({ access_token: 'at', refresh_token: 'rt', user, ...fields }, NOW_MS);
      assert.equal(s.expires_at, expected);
    });
  }

  test('record has exactly the four fields, in order, user kept whole', () => {
    const full = { ...user, app_metadata: { provider: 'email' }, extra: [1] };
    const s = sessionFromResponse(
      { token_type: 'bearer', user: full, refresh_token: 'rt', access_token: 'at', expires_in: 5 },
      NOW_MS,
    );
    assert.deepEqual(Object.keys(s), ['access_token', 'refresh_token', 'expires_at', 'user']);
    assert.equal(s.user, full);
  });
});

describe('parseStoredSession', () => {
  const cases = [
    ['missing', null, null],
    ['not JSON', '{oops', null],
    ['JSON but not an object', '"text"', null],
    ['empty access token', '{"access_token":"","refresh_token":"r"}', null],
    ['no access token', '{"refresh_token":"r"}', null],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => assert.equal(parseStoredSession(text), expected));
  }
  test('taken as stored, missing fields not completed', () => {
    assert.deepEqual(parseStoredSession('{"access_token":"a"}'), { access_token: 'a' });
  });
});

describe('isVerifiedUser', () => {
  const cases = [
    ['no user', null, false],
    ['undefined', undefined, false],
    ['confirmed email', { email: 'a@x', email_confirmed_at: '2026-01-01T00:00:00Z' }, true],
    ['confirmed_at only', { email: 'a@x', confirmed_at: '2026-01-01T00:00:00Z' }, true],
    ['empty timestamps', { email: 'a@x', email_confirmed_at: '', confirmed_at: null }, false],
    ['google with email, no timestamps', { email: 'a@x', app_metadata: { provider: 'google' } }, true],
    ['google without email', { email: '', app_metadata: { provider: 'google' } }, false],
    ['email provider, unconfirmed', { email: 'a@x', app_metadata: { provider: 'email' } }, false],
    ['provider name is case-sensitive', { email: 'a@x', app_metadata: { provider: 'Google' } }, false],
    // Only a non-empty text is a confirmation time.
    ['timestamp an object', { email: 'a@x', email_confirmed_at: {} }, false],
    ['timestamp a number', { email: 'a@x', confirmed_at: 1767225600 }, false],
    ['timestamp true', { email: 'a@x', email_confirmed_at: true }, false],
    ['timestamp a list', { email: 'a@x', confirmed_at: ['2026-01-01'] }, false],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(isVerifiedUser(input), expected));
  }
});
