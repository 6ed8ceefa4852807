// Signatures made by the real minisign tool (at build time, by make-minisign-fixtures), and damaged
// copies of them, checked by the build's cryptography library: every build runs these.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/minisign.h"
#include "core/signature_crypto.h"

namespace kq {
namespace {

// Reads the named fixture whole and in binary from the folder the build passes as
// KQ_MINISIGN_FIXTURES. A missing file records a failure and gives empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KQ_MINISIGN_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Views the string's bytes as unsigned bytes without copying, so the span is valid only while s
// lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Parses the named fixture as a minisign public key file, and records the parser's message as a
// test failure when the file is refused.
MinisignPublicKey key(const std::string& name) {
  auto parsed = MinisignPublicKey::from_file_text(fixture(name));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return *parsed;
}

// Parses the named fixture as a minisign signature file, in the same way as key above.
MinisignSignature signature(const std::string& name) {
  auto parsed = MinisignSignature::from_file_text(fixture(name));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return *parsed;
}

// The check fed in chunks of the given size (0: all at once).
Result<void> check(const MinisignPublicKey& k, const MinisignSignature& sig, const std::string& data,
                   std::size_t chunk) {
  // A refusal decided from the key and the signature alone, such as a key id that differs, comes
  // back here before any data is fed.
  auto verifier = MinisignVerifier::start(k, sig);
  if (!verifier) return verifier.error();
  // Chunk 0 becomes one more than the data's size, so the loop feeds everything in a single
  // update; for empty data the loop body never runs, and finish alone decides.
  if (chunk == 0) chunk = data.size() + 1;
  // With 10 bytes and chunks of 4, the updates start at offsets 0, 4 and 8, and the last one is 2
  // bytes long because substr stops at the end.
  for (std::size_t at = 0; at < data.size(); at += chunk) verifier->update(std::string_view(data).substr(at, chunk));
  return verifier->finish();
}

// Each test runs once per signature file name given at instantiation, so both the prehashed and
// the pure forms the tool made are checked.
class MinisignTool : public ::testing::TestWithParam<const char*> {
 protected:
  // For the parameter "pure" this gives "pure.minisig".
  std::string sig_file() const { return std::string(GetParam()) + ".minisig"; }
};

TEST_P(MinisignTool, AcceptsTheToolsSignatureInAnyChunking) {
  const std::string data = fixture("data.bin");
  // Chunks of one and seven bytes split the data at many uneven points, while the larger sizes and
  // 0 feed it in few pieces; every split must give the same result.
  for (std::size_t chunk : {0, 1, 7, 4096, 65536}) {
    auto r = check(key("key.pub"), signature(sig_file()), data, chunk);
    EXPECT_TRUE(r) << crypto::library_name() << ", chunks of " << chunk << ": " << r.error().message;
  }
  // The empty- fixtures sign an empty file: with chunk 0 nothing is fed, and finish checks the
  // signature over no data.
  auto empty = check(key("key.pub"), signature(std::string("empty-") + sig_file()), "", 0);
  EXPECT_TRUE(empty) << empty.error().message;
}

// S + L: the same point with a scalar that is not reduced, which Ed25519 refuses.
void add_group_order(crypto::Ed25519Signature& signature) {
  // Adds L to S, which is the last 32 bytes of the 64-byte signature, stored least significant
  // byte first, with L in the same order.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // carry moves each byte's overflow into the next byte; a carry out of the top byte is dropped,
  // so the sum is taken mod 2^256.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // At most 255 + 255 + 1 = 511, so one bit of carry is enough.
    unsigned sum = signature[32 + i] + L[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
}

// The streamed form's end on its own: the file signature with S + L over the same hash is refused.
TEST(MinisignPureEd25519, RefusesAScalarThatIsNotReduced) {
  const MinisignPublicKey k = key("key.pub");
  MinisignSignature sig = signature("pure.minisig");
  const std::string data = fixture("data.bin");
  // Builds the hash that Ed25519 checks: R (the signature's first 32 bytes), then the public key,
  // then the message. ed25519_verify_hashed is then given the same value the one-shot check
  // computes.
  auto hash_of = [&](const crypto::Ed25519Signature& s) {
    auto hash = crypto::new_sha512();
    hash->update(std::span(s.data(), 32));
    hash->update(k.key);
    hash->update(bytes_of(data));
    return hash->finish();
  };
  // Both checks accept the untouched signature first, so the refusals below come from the changed
  // scalar and not from a bad fixture.
  EXPECT_TRUE(crypto::ed25519_verify_hashed(sig.signature, hash_of(sig.signature), k.key));
  EXPECT_TRUE(crypto::ed25519_verify(sig.signature, bytes_of(data), k.key));
  // Only S changes; R stays, and with it the hash.
  add_group_order(sig.signature);
  EXPECT_FALSE(crypto::ed25519_verify_hashed(sig.signature, hash_of(sig.signature), k.key)) << crypto::library_name();
  EXPECT_FALSE(crypto::ed25519_verify(sig.signature, bytes_of(data), k.key)) << crypto::library_name();
}

// One kind of damage: a label, the change made to fresh copies of the data, key and signature, and
// the exact message the check must then fail with.
struct Tamper {
  const char* what;
  std::function<void(std::string& data, MinisignPublicKey& key, MinisignSignature& sig)> apply;
  std::string_view error;
};

TEST_P(MinisignTool, RefusesEveryTamperedPart) {
  // A second key pair from the fixtures, with a key id of its own; swapping it in whole is refused
  // at the id, while swapping only its point keeps this key's id and fails verification.
  const MinisignPublicKey other = key("other.pub");
  const std::vector<Tamper> cases = {
      {"first data byte", [](auto& d, auto&, auto&) { d[0] ^= 1; }, minisign_verification_failed},
      {"middle data byte", [](auto& d, auto&, auto&) { d[d.size() / 2] ^= 0x80; }, minisign_verification_failed},
      {"last data byte", [](auto& d, auto&, auto&) { d.back() ^= 1; }, minisign_verification_failed},
      {"data cut short", [](auto& d, auto&, auto&) { d.pop_back(); }, minisign_verification_failed},
      {"data grown", [](auto& d, auto&, auto&) { d += '\0'; }, minisign_verification_failed},
      {"R of the signature", [](auto&, auto&, auto& s) { s.signature[3] ^= 4; }, minisign_verification_failed},
      {"S of the signature", [](auto&, auto&, auto& s) { s.signature[40] ^= 1; }, minisign_verification_failed},
      // The global signature covers R and S: tampering either fails there first.
      {"S of the global signature plus the group order",
       [](auto&, auto&, auto& s) { add_group_order(s.global_signature); }, minisign_verification_failed},
      {"global signature", [](auto&, auto&, auto& s) { s.global_signature[10] ^= 1; }, minisign_verification_failed},
      {"trusted comment", [](auto&, auto&, auto& s) { s.trusted_comment += "x"; }, minisign_verification_failed},
      {"algorithm", [](auto&, auto&, auto& s) {
         // Flips the algorithm either way, so both parameters get a signature whose form claims
         // the other hashing.
         s.algorithm = s.algorithm == MinisignAlgorithm::pure ? MinisignAlgorithm::prehashed : MinisignAlgorithm::pure;
       }, minisign_verification_failed},
      {"another key", [&](auto&, auto& k, auto&) { k = other; }, minisign_unexpected_key_id},
      {"another key under this key's id", [&](auto&, auto& k, auto&) { k.key = other.key; },
       minisign_verification_failed},
      {"the key's point", [](auto&, auto& k, auto&) { k.key[5] ^= 2; }, minisign_verification_failed},
  };
  // Each case starts from freshly read fixtures, so no damage carries over into the next case.
  for (const auto& tamper : cases) {
    std::string data = fixture("data.bin");
    MinisignPublicKey k = key("key.pub");
    MinisignSignature sig = signature(sig_file());
    tamper.apply(data, k, sig);
    // All at once and in 4096-byte chunks must both give the same refusal.
    for (std::size_t chunk : {0, 4096}) {
      auto r = check(k, sig, data, chunk);
      ASSERT_FALSE(r) << crypto::library_name() << " took a tampered " << tamper.what;
      // The exact message tells a refusal at the key id, made at start, from one made when
      // verifying.
      EXPECT_EQ(r.error().message, tamper.error) << tamper.what;
    }
  }
}

// Runs every MinisignTool test for the prehashed.minisig and pure.minisig fixtures.
INSTANTIATE_TEST_SUITE_P(Algorithms, MinisignTool, ::testing::Values("prehashed", "pure"));

TEST(MinisignFiles, ReadTheToolsFilesAndRefuseOthers) {
  const MinisignSignature pure = signature("pure.minisig");
  EXPECT_EQ(pure.algorithm, MinisignAlgorithm::pure);
  EXPECT_EQ(pure.trusted_comment, "legacy signature");
  const MinisignSignature prehashed = signature("prehashed.minisig");
  EXPECT_EQ(prehashed.algorithm, MinisignAlgorithm::prehashed);
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1767225600\tversion:0.2.0");
  // The signature's key id must match the id read from the key file.
  EXPECT_EQ(prehashed.key_id, key("key.pub").key_id);

  std::string text = fixture("prehashed.minisig");
  std::string unknown = text;
  // The offset just past the first line feed, where the signature's Base64 line begins.
  const std::size_t line = unknown.find('\n') + 1;
  // "RUR" at the start of the Base64 line is "ED"; "RXh" is "Ex".
  unknown.replace(line, 3, "RXh");
  EXPECT_EQ(MinisignSignature::from_file_text(unknown).error().message, minisign_unsupported_algorithm);
  // Cut after its first line, the text has no signature line left to decode.
  EXPECT_EQ(MinisignSignature::from_file_text(text.substr(0, line)).error().message, minisign_invalid_encoding);
}

TEST(Base64, StandardAlphabetWithExactPadding) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe?", "//4/"}};
  for (const auto& [plain, encoded] : good) {
    EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
    EXPECT_EQ(decode_base64(encoded), plain) << encoded;
  }
  // Refused: missing or extra padding, padding in the middle, leftover bits that are not zero
  // (Zh== and Zm9=), a trailing line feed, the URL-safe characters - and _, padding alone, and a
  // character after padding.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "====", "Zg=a"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace kq
