// Small wrappers over libsodium for tokens, hashes and comparisons.
#pragma once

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

// Password hashes (Argon2id, interactive limits).
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

}  // namespace kq::site
