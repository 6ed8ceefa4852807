/*
 * Wraps libsodium for the store's secrets: random tokens and UUIDs, SHA-256 digests, constant-time
 * comparison, password hashing through crypto_pwhash_str, and sealing text under a key derived
 * from a token. init_crypto must succeed before any other function here is called. Binary results
 * are returned as unpadded Base64url or lower-case hex text, ready for text columns.
 */
#include "crypto.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace kq::site {

void init_crypto() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

namespace {

std::string to_base64url(const unsigned char* data, std::size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // sodium_base64_encoded_len counts the terminating NUL, so the string is cut back to the text
  // actually written; for example, 32 bytes give 43 characters.
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The secretbox key of a token: BLAKE2b keyed with this context, so it has nothing in common with the
// token's SHA-256 lookup hash.
void token_key(std::string_view token, unsigned char (&key)[crypto_secretbox_KEYBYTES]) {
  // The context is the BLAKE2b key; the static_assert checks that it is at least
  // crypto_generichash_KEYBYTES_MIN long, the shortest key BLAKE2b accepts.
  static constexpr std::string_view context = "kq-site sealed with a token, v1";
  static_assert(context.size() >= crypto_generichash_KEYBYTES_MIN);
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     reinterpret_cast<const unsigned char*>(context.data()), context.size());
}

}  // namespace

// With the default of 32 bytes the token is 43 characters long.
std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return to_base64url(buffer.data(), buffer.size());
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Two hex digits for each digest byte plus the NUL that sodium_bin2hex writes: 65 bytes for 64
  // characters.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string sha256_base64url(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return to_base64url(digest, sizeof digest);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length of the expected value is not a secret; the content is.
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without calling sodium_memcmp, since their data pointers may be
  // null.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to binary 10
  // (the variant), which leaves 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string seal_with_token(std::string_view token, std::string_view plaintext) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  token_key(token, key);
  // The box layout is a random nonce, then the MAC, then the ciphertext; crypto_secretbox_easy
  // writes MAC and ciphertext right after the nonce. The derived key is wiped once it has been
  // used.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nonce, key);
  sodium_memzero(key, sizeof key);
  return to_base64url(box.data(), box.size());
}

std::optional<std::string> open_with_token(std::string_view token, std::string_view sealed) {
  // Decoded binary is never longer than its Base64 text, so sealed.size() bytes are enough.
  std::vector<unsigned char> box(sealed.size());
  std::size_t size = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  unsigned char key[crypto_secretbox_KEYBYTES];
  token_key(token, key);
  const unsigned char* nonce = box.data();
  std::string plaintext(size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()),
                                          nonce + crypto_secretbox_NONCEBYTES, size - crypto_secretbox_NONCEBYTES,
                                          nonce, key);
  sodium_memzero(key, sizeof key);
  if (opened != 0) return std::nullopt;
  return plaintext;
}

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  // The returned string records the algorithm, its limits and the salt, so verify_password needs
  // only that string and the password.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("out of memory while hashing a password");
  }
  return out;
}

bool verify_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace kq::site
