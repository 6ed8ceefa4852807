import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { base64url, codeChallenge, createCodeVerifier } from '../../src/auth/pkce.js';

const bytes = (text) => new TextEncoder().encode(text);

describe('base64url', () => {
  const cases = [
    ['empty', new Uint8Array(), ''],
    ['one byte, padding dropped', bytes('f'), 'Zg'],
    ['two bytes, padding dropped', bytes('fo'), 'Zm8'],
    ['three bytes, no padding', bytes('foo'), 'Zm9v'],
    ['RFC 4648 vector', bytes('foobar'), 'Zm9vYmFy'],
    ['"+" and "/" become "-" and "_"', new Uint8Array([0xfb, 0xff, 0xbf]), '-_-_'],
    [
      'RFC 7636 appendix B verifier octets',
      new Uint8Array([
        116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191,
        240, 91, 88, 5, 88, 83, 132, 141, 121,
      ]),
      'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk',
    ],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(base64url(input), expected));
  }
});

describe('PKCE', () => {
  test('S256 challenge matches RFC 7636 appendix B', async () => {
    assert.equal(
      await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'),
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
  });

  test('verifier is 64 URL-safe characters and fresh each time, challenge 43', async () => {
    const a = createCodeVerifier();
    const b = createCodeVerifier();
    assert.match(a, /^[A-Za-z0-9_-]{64}$/);
    assert.notEqual(a, b);
    assert.match(await codeChallenge(a), /^[A-Za-z0-9_-]{43}$/);
  });
});
