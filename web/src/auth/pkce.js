// Base64 with the URL-safe alphabet and no padding (RFC 4648, section 5).
export function base64url(bytes) {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// 48 random bytes give a 64-character verifier.
export function createCodeVerifier() {
  return base64url(crypto.getRandomValues(new Uint8Array(48)));
}

// The S256 challenge of RFC 7636: base64url(SHA-256(verifier)).
export async function codeChallenge(verifier) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}
