// The minisign primitives from libsodium.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "signature_crypto.h"

namespace kq::crypto {
namespace {

// Runs sodium_init once per process; a failure aborts.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

class Blake2b final : public Hash512 {
 public:
  // Unkeyed BLAKE2b with the largest output, which the static_assert below pins at 64 bytes so
  // that it fills a Digest512.
  Blake2b() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void update(std::span<const std::uint8_t> data) override {
    crypto_generichash_update(&state_, data.data(), data.size());
  }
  Digest512 finish() override {
    Digest512 digest;
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  crypto_generichash_state state_;
};

class Sha512 final : public Hash512 {
 public:
  Sha512() { crypto_hash_sha512_init(&state_); }
  void update(std::span<const std::uint8_t> data) override { crypto_hash_sha512_update(&state_, data.data(), data.size()); }
  Digest512 finish() override {
    Digest512 digest;
    crypto_hash_sha512_final(&state_, digest.data());
    return digest;
  }

 private:
  crypto_hash_sha512_state state_;
};

static_assert(crypto_generichash_BYTES_MAX == 64);

}  // namespace

std::unique_ptr<Hash512> new_blake2b_512() {
  init();
  return std::make_unique<Blake2b>();
}

std::unique_ptr<Hash512> new_sha512() {
  init();
  return std::make_unique<Sha512>();
}

bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message, const Ed25519Key& key) {
  init();
  // The in-memory form hands the whole message to libsodium's own detached-signature check.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_verify_hashed(const Ed25519Signature& signature, const Digest512& r_a_message_hash,
                           const Ed25519Key& key) {
  init();
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  // S is zero-extended to 64 bytes and reduced modulo the group order. The result differs from S
  // exactly when S is not already below the order, and such an S is refused.
  std::array<std::uint8_t, 64> wide{};
  std::memcpy(wide.data(), s, 32);
  std::array<std::uint8_t, 32> reduced;
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (std::memcmp(reduced.data(), s, 32) != 0) return false;
  // R must pass libsodium's point validity check before any arithmetic.
  if (!crypto_core_ed25519_is_valid_point(r)) return false;

  std::array<std::uint8_t, 32> h;
  // The 64-byte digest is reduced to the 32-byte scalar h.
  crypto_core_ed25519_scalar_reduce(h.data(), r_a_message_hash.data());
  std::array<std::uint8_t, 32> sb, ha, check;
  // The noclamp forms use S and h as given; any nonzero return ends the check as a failure.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key.data()) != 0) return false;
  if (crypto_core_ed25519_sub(check.data(), sb.data(), ha.data()) != 0) return false;
  // S·B − h·A must equal R byte for byte. sodium_memcmp takes the same time wherever the bytes
  // differ.
  return sodium_memcmp(check.data(), r, 32) == 0;
}

const char* library_name() { return "libsodium"; }

}  // namespace kq::crypto
