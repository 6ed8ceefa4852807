// The primitives of the minisign check, from the cryptography library (libgcrypt), kept apart from
// the minisign format.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kq::crypto {

using Digest512 = std::array<std::uint8_t, 64>;
using Ed25519Key = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;  // R || S

// A 512-bit hash taken over data in chunks; finish once.
class Hash512 {
 public:
  virtual ~Hash512() = default;
  virtual void update(std::span<const std::uint8_t> data) = 0;
  virtual Digest512 finish() = 0;
};

std::unique_ptr<Hash512> new_blake2b_512();
std::unique_ptr<Hash512> new_sha512();

// Ed25519 over a message held in memory.
bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message, const Ed25519Key& key);

// The end of an Ed25519 check whose SHA-512 of R || A || message was taken by the caller, so that the
// message can stream: accepts iff S is canonical, R and A are valid points of the main subgroup and
// [S]B - [h]A == R.
bool ed25519_verify_hashed(const Ed25519Signature& signature, const Digest512& r_a_message_hash,
                           const Ed25519Key& key);

// Which library this is, for test names.
const char* library_name();

}  // namespace kq::crypto
