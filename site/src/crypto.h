// Small wrappers over libsodium for tokens, hashes and comparisons.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq::site {

// Must run once before any other call here (idempotent, thread-safe).
void init_crypto();

// Base64url text without padding of `bytes` random bytes.
std::string random_token(std::size_t bytes = 32);

// Lower-case hex of the SHA-256 digest.
std::string sha256_hex(std::string_view data);

// Base64url (no padding) of the SHA-256 digest: the PKCE S256 transform.
std::string sha256_base64url(std::string_view data);

// Equality that takes the same time wherever the first difference is.
bool constant_time_equal(std::string_view a, std::string_view b);

// A random version-4 UUID.
std::string random_uuid();

// Authenticated encryption under a key derived from a secret token, as Base64url text: only a holder
// of the token can open it again. Opening fails (none) for another token or altered text.
std::string seal_with_token(std::string_view token, std::string_view plaintext);
std::optional<std::string> open_with_token(std::string_view token, std::string_view sealed);

// Password hashes (Argon2id, interactive limits).
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

}  // namespace kq::site
