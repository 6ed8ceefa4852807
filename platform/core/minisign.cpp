#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace kq {
namespace {

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

Error invalid_encoding() { return make_error(std::string(minisign_invalid_encoding)); }

// Splits at line feeds; a carriage return before the feed belongs to the line ending.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  init_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  init_sodium();
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<MinisignPublicKey> MinisignPublicKey::from_file_text(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) return invalid_encoding();
  auto bin = decode_base64(trim(lines[1]));
  if (!bin || bin->size() != 42) return invalid_encoding();
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return make_error(std::string(minisign_unexpected_algorithm));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bin->data() + 2, 8);
  std::memcpy(key.key.data(), bin->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> MinisignPublicKey::from_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return invalid_encoding();
  return from_file_text(*text);
}

Result<MinisignSignature> MinisignSignature::from_file_text(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return invalid_encoding();
  }
  auto bin = decode_base64(trim(lines[1]));
  if (!bin || bin->size() != 74) return invalid_encoding();
  MinisignSignature sig;
  if ((*bin)[0] == 'E' && (*bin)[1] == 'd') {
    sig.algorithm = MinisignAlgorithm::pure;
  } else if ((*bin)[0] == 'E' && (*bin)[1] == 'D') {
    sig.algorithm = MinisignAlgorithm::prehashed;
  } else {
    return make_error(std::string(minisign_unsupported_algorithm));
  }
  std::memcpy(sig.key_id.data(), bin->data() + 2, 8);
  std::memcpy(sig.signature.data(), bin->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global || global->size() != 64) return invalid_encoding();
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

struct MinisignVerifier::State {
  MinisignAlgorithm algorithm;
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 64> signature;
  // Only one of the two is in use; both are plain C structs.
  crypto_generichash_state blake2b;
  crypto_hash_sha512_state sha512;
  bool finished = false;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, const MinisignSignature& signature) {
  init_sodium();
  if (key.key_id != signature.key_id) return make_error(std::string(minisign_unexpected_key_id));

  // The global signature covers the file signature followed by the trusted comment.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return make_error(std::string(minisign_verification_failed));
  }

  auto state = std::make_unique<State>();
  state->algorithm = signature.algorithm;
  state->key = key.key;
  state->signature = signature.signature;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    crypto_generichash_init(&state->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Pure Ed25519 hashes R || A || M; verifying it needs only a single pass over M.
    crypto_hash_sha512_init(&state->sha512);
    crypto_hash_sha512_update(&state->sha512, signature.signature.data(), 32);
    crypto_hash_sha512_update(&state->sha512, key.key.data(), 32);
  }
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (state_->algorithm == MinisignAlgorithm::prehashed) {
    crypto_generichash_update(&state_->blake2b, data.data(), data.size());
  } else {
    crypto_hash_sha512_update(&state_->sha512, data.data(), data.size());
  }
}

Result<void> MinisignVerifier::finish() {
  State& s = *state_;
  if (s.finished) return make_error(std::string(minisign_verification_failed));
  s.finished = true;
  const auto failed = [] { return make_error(std::string(minisign_verification_failed)); };

  if (s.algorithm == MinisignAlgorithm::prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_final(&s.blake2b, digest.data(), digest.size());
    if (crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), s.key.data()) != 0) {
      return failed();
    }
    return {};
  }

  // Pure Ed25519, finished by hand: accept iff S is canonical, R is a valid point and [S]B - [h]A == R.
  const std::uint8_t* r = s.signature.data();
  const std::uint8_t* sc = s.signature.data() + 32;
  std::array<std::uint8_t, 64> wide{};
  std::memcpy(wide.data(), sc, 32);
  std::array<std::uint8_t, 32> reduced;
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (std::memcmp(reduced.data(), sc, 32) != 0) return failed();
  if (!crypto_core_ed25519_is_valid_point(r)) return failed();

  std::array<std::uint8_t, 64> h_wide;
  crypto_hash_sha512_final(&s.sha512, h_wide.data());
  std::array<std::uint8_t, 32> h;
  crypto_core_ed25519_scalar_reduce(h.data(), h_wide.data());

  std::array<std::uint8_t, 32> sb, ha, check;
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), sc) != 0) return failed();
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), s.key.data()) != 0) return failed();
  if (crypto_core_ed25519_sub(check.data(), sb.data(), ha.data()) != 0) return failed();
  if (sodium_memcmp(check.data(), r, 32) != 0) return failed();
  return {};
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  auto verifier = MinisignVerifier::start(key, signature);
  if (!verifier) return verifier.error();
  verifier->update(data);
  return verifier->finish();
}

}  // namespace kq
