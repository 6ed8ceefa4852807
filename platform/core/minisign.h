// Verification of minisign signatures (Ed25519), streaming over the signed data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace kq {

// Texts of the failures a caller may want to tell apart.
inline constexpr std::string_view minisign_invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view minisign_unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view minisign_unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view minisign_unexpected_key_id =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view minisign_verification_failed = "The signature verification failed";

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The two-line public-key file: an untrusted comment and the Base64 key line.
  static Result<MinisignPublicKey> from_file_text(std::string_view text);
  // Base64 of that file (the form the settings hold).
  static Result<MinisignPublicKey> from_base64(std::string_view base64);
};

enum class MinisignAlgorithm {
  pure,       // "Ed": Ed25519 over the data itself
  prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the data
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};

  // The four-line signature file as the signing tool writes it.
  static Result<MinisignSignature> from_file_text(std::string_view text);
};

// Checks data against a signature as it arrives, in chunks of any size. Memory stays constant.
class MinisignVerifier {
 public:
  // Fails at once when the key ids differ or the trusted comment's global signature does not verify.
  static Result<MinisignVerifier> start(const MinisignPublicKey& key, const MinisignSignature& signature);

  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Verifies the file signature over everything passed to update. Call once.
  Result<void> finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One-shot form over data held in memory.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

// Standard Base64 with padding, no whitespace. None when the text is not Base64.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> data);

}  // namespace kq
