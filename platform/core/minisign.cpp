/*
 * Parses minisign key and signature files, whose key lines are Base64 of fixed-size records, and
 * checks a signature in stages. start compares key ids, verifies the global signature over the
 * file signature plus the trusted comment, and sets up a streaming hash. update feeds the signed
 * data in chunks, and finish completes the hash and checks the file signature, once.
 * minisign_verify runs the three calls over one buffer.
 */
#include "minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "signature_crypto.h"

namespace kq {
namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of a standard-alphabet character; -1 for anything else, including '=' and
// whitespace, which makes decode_base64 reject the text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
    // A final line feed ends the loop without adding an empty line: "a\nb\n" gives two lines.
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
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing '=' count as padding; a third is decoded as a character and fails.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Bits enter at the low end and each full byte leaves from the top; at most 13 are pending, so
  // the older bits that shift out of the word are never needed.
  std::uint32_t acc = 0;
  int bits = 0;
  // Example: "TQ==" has padding 2; its two characters give 12 bits, one byte is emitted and 4 bits
  // remain, matching 2 * 2, so it is accepted when those 4 bits are zero.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The padding must fill the last group exactly, and the bits it leaves over must be zero.
  if (static_cast<std::size_t>(bits) != padding * 2 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (n > 1) group |= std::uint32_t{data[i + 1]} << 8;
    if (n > 2) group |= data[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 characters and pads the rest: one byte gives two characters
      // and "==".
      out += k <= n ? base64_alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// The key line decodes to 42 bytes: the algorithm "Ed", an 8-byte key id at offset 2 and the
// 32-byte key at offset 10. Further lines are ignored.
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

// The second line decodes to 74 bytes: algorithm, 8-byte key id, 64-byte signature; the fourth
// line decodes to the 64-byte global signature. The trusted comment stays untrimmed, since start
// checks its exact bytes.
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
  crypto::Ed25519Key key;
  crypto::Ed25519Signature signature;
  // BLAKE2b-512 of the data (prehashed), or SHA-512 of R || A || data (pure).
  std::unique_ptr<crypto::Hash512> hash;
  // Set by the first finish; a second call fails rather than finishing the hash again.
  bool finished = false;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // Compared first, so a signature from another key gets its own message before any check.
  if (key.key_id != signature.key_id) return make_error(std::string(minisign_unexpected_key_id));

  // The global signature covers the file signature followed by the trusted comment.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  // Checked before any data is hashed: a changed trusted comment fails here, not after all the
  // data has streamed.
  if (!crypto::ed25519_verify(signature.global_signature, global_message, key.key)) {
    return make_error(std::string(minisign_verification_failed));
  }

  auto state = std::make_unique<State>();
  state->algorithm = signature.algorithm;
  state->key = key.key;
  state->signature = signature.signature;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    state->hash = crypto::new_blake2b_512();
  } else {
    // Pure Ed25519 hashes R || A || M; verifying it needs only a single pass over M.
    state->hash = crypto::new_sha512();
    // R is the signature's first 32 bytes and A is the public key; M then arrives through update.
    state->hash->update(std::span(signature.signature.data(), 32));
    state->hash->update(key.key);
  }
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::span<const std::uint8_t> data) {
  // Empty chunks are skipped; how the data is split does not change the digest.
  if (!data.empty()) state_->hash->update(data);
}

Result<void> MinisignVerifier::finish() {
  State& s = *state_;
  if (s.finished) return make_error(std::string(minisign_verification_failed));
  s.finished = true;
  const crypto::Digest512 digest = s.hash->finish();
  // Prehashed verifies Ed25519 with the 64-byte BLAKE2b digest as the message; pure passes the
  // SHA-512 of R || A || M to the hashed check.
  const bool verified = s.algorithm == MinisignAlgorithm::prehashed
                            ? crypto::ed25519_verify(s.signature, digest, s.key)
                            : crypto::ed25519_verify_hashed(s.signature, digest, s.key);
  if (!verified) return make_error(std::string(minisign_verification_failed));
  return {};
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  KQ_TRY_ASSIGN(verifier, MinisignVerifier::start(key, signature));
  verifier.update(data);
  return verifier.finish();
}

}  // namespace kq
