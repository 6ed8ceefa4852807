// The "signed in" flag cookie shared with the maker's other sites.

export function signedInCookieText(signedIn, domain) {
  return signedIn
    ? `kq_signed_in=1; Domain=.${domain}; Path=/; Max-Age=2592000; Secure; SameSite=Lax`
    : `kq_signed_in=; Domain=.${domain}; Path=/; Max-Age=0; Secure; SameSite=Lax`;
}

// Only the domain itself or one of its sub-domains ("notlocalhost" is not under "localhost").
export function cookieDomainApplies(hostname, domain) {
  const host = hostname.toLowerCase();
  const base = domain.toLowerCase();
  return host === base || host.endsWith('.' + base);
}
