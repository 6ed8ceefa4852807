/*
 * Tests the update signature check: parsing signature files in prehashed and legacy form,
 * verifying a downloaded file against a Base64 public key and a Base64 signature file, and the
 * separate error text for each kind of failure. MinisignKeys, from the fixtures, makes a key pair
 * in the temporary directory and signs a file with a chosen trusted comment. The helpers here
 * replace one line of the four-line signature file or flip a bit inside a line's decoded bytes.
 * The last test compares the single-pass Ed25519 check with libsodium over random messages,
 * damaged signatures and a non-canonical scalar.
 */
#include "core/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "core/update_download.h"
#include "update_fixtures.h"

namespace kq {
namespace {

using testing::base64;
using testing::MinisignKeys;
using testing::TempDir;

// Replaces one line of a four-line signature file.
std::string with_line(const std::string& sig_file, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(sig_file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at() throws if the file has fewer lines than index + 1. Every line is written back with a
  // newline, even if the input's last line had none.
  lines.at(static_cast<std::size_t>(index)) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline characters, and a trailing newline adds no empty entry.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Flips one bit of the decoded bytes of a Base64 line at byte `index`.
std::string flip_in_base64(const std::string& line, std::size_t index) {
  auto bytes = decode_base64(line);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The next line
  // relies on the decode having worked.
  EXPECT_TRUE(bytes);
  (*bytes)[index] = static_cast<char>((*bytes)[index] ^ 0x01);
  return base64(*bytes);
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_unique<MinisignKeys>(dir_.path());
    file_ = dir_.path() / "installer.exe";
    // About 200 kB, so the streaming loop goes through many chunks of growing size.
    content_ = "MZ" + std::string(200000, 'x') + "tail";
    testing::write_text(file_, content_);
  }

  // What the updater's check gives for this signature file and data.
  Result<void> check(const std::string& sig_file, std::string_view data, const std::string& version = "0.2.0",
                     bool require_signed_version = false) {
    // The signature file is passed in Base64, as the updater receives it.
    return verify_update_signature(file_of(data), keys_->pubkey_base64(), base64(sig_file), version,
                                   require_signed_version);
  }
  // The downloaded file, as the updater has it on disk.
  std::filesystem::path file_of(std::string_view data) {
    // Every call writes over the same path, so only the latest data is on disk.
    std::filesystem::path path = dir_.path() / "downloaded";
    testing::write_text(path, data);
    return path;
  }

  TempDir dir_;
  std::unique_ptr<MinisignKeys> keys_;
  std::filesystem::path file_;
  std::string content_;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    // The legacy flag picks the pure algorithm; otherwise the signature is prehashed.
    std::string sig = keys_->sign(file_, "timestamp:1\tfile:installer.exe", legacy);
    auto parsed = MinisignSignature::from_file_text(sig);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->algorithm, legacy ? MinisignAlgorithm::pure : MinisignAlgorithm::prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:installer.exe");

    auto ok = check(sig, content_);
    EXPECT_TRUE(ok) << ok.error().message;

    // Streaming in uneven chunks gives the same answer as one pass.
    auto key = MinisignPublicKey::from_base64(keys_->pubkey_base64());
    ASSERT_TRUE(key);
    auto verifier = MinisignVerifier::start(*key, *parsed);
    ASSERT_TRUE(verifier);
    std::string_view rest = content_;
    // Chunk sizes go 1, 4, 13, 40, ... (n * 3 + 1), capped by what is left, so the chunk
    // boundaries fall at uneven offsets.
    for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
      std::size_t take = std::min(n, rest.size());
      verifier->update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_TRUE(verifier->finish());
  }
}

TEST_F(MinisignTest, EachKindOfTamperingHasItsText) {
  const std::string failed(minisign_verification_failed);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    std::string sig = keys_->sign(file_, "timestamp:1", legacy);
    auto lines = lines_of(sig);

    // A changed byte, an extra byte and a missing last byte all give the same generic text.
    std::string flipped_file = content_;
    flipped_file[1000] ^= 0x20;
    EXPECT_EQ(check(sig, flipped_file).error().message, failed);
    EXPECT_EQ(check(sig, content_ + "x").error().message, failed);
    EXPECT_EQ(check(sig, content_.substr(0, content_.size() - 1)).error().message, failed);

    // A flipped byte in the file signature (after the algorithm and key id) or in the global signature.
    EXPECT_EQ(check(with_line(sig, 1, flip_in_base64(lines[1], 20)), content_).error().message, failed);
    // The decoded line has 2 bytes of algorithm and 8 of key id before the 64-byte signature, so
    // byte 20 is early in the signature and byte 73 is its last byte.
    EXPECT_EQ(check(with_line(sig, 1, flip_in_base64(lines[1], 73)), content_).error().message, failed);
    EXPECT_EQ(check(with_line(sig, 3, flip_in_base64(lines[3], 5)), content_).error().message, failed);
    // A changed trusted comment.
    EXPECT_EQ(check(with_line(sig, 2, "trusted comment: timestamp:2"), content_).error().message, failed);
  }
}

TEST_F(MinisignTest, AnotherKeyIsNamedAsSuch) {
  MinisignKeys other(dir_.path(), "other");
  // A signature from a second key pair is refused with its own text, not the generic failure.
  std::string sig = other.sign(file_);
  EXPECT_EQ(check(sig, content_).error().message, minisign_unexpected_key_id);

  // The other key's signature relabelled with our key id: the ids agree, the signature does not verify.
  auto ours = decode_base64(lines_of(keys_->pubkey_file())[1]);
  auto bytes = decode_base64(lines_of(sig)[1]);
  // In both decoded lines, bytes 0 and 1 are the algorithm and bytes 2 to 9 the key id. Splicing
  // our id in keeps the other key's signature bytes.
  std::string relabelled = with_line(sig, 1, base64(bytes->substr(0, 2) + ours->substr(2, 8) + bytes->substr(10)));
  EXPECT_EQ(check(relabelled, content_).error().message, minisign_verification_failed);
}

TEST_F(MinisignTest, SignedVersionMustMatchTheManifest) {
  struct Case {
    std::string comment;
    std::string manifest_version;
    bool require;
    bool accepted;
  };
  // Only a tab-separated version: field counts, and a leading v is ignored. A signed version that
  // is empty or does not parse is refused. Without the field, the require flag alone decides.
  const Case cases[] = {
      {"timestamp:1\tfile:installer.exe\tversion:0.1.2", "0.1.2", false, true},
      {"version:v0.1.2", "0.1.2", false, true},
      {"timestamp:1\tversion:v1.2.3", "1.2.3", false, true},
      {"timestamp:1\tversion:0.1.2", "0.1.3", false, false},
      {"timestamp:1\tfile:installer.exe", "0.1.3", false, true},
      {"timestamp:1\tfile:installer.exe", "0.1.3", true, false},
      {"timestamp:1 version:0.1.2", "0.1.3", false, true},  // not a tab-separated field
      // A signed version that does not parse still has to be the announced one.
      {"timestamp:1\tversion:banana", "0.1.2", false, false},
      {"timestamp:1\tversion:0.1.2.0", "0.1.2", false, false},
      {"version:", "0.1.2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " / " + c.manifest_version);
    std::string sig = keys_->sign(file_, c.comment);
    auto result = check(sig, content_, c.manifest_version, c.require);
    EXPECT_EQ(result.ok(), c.accepted) << (result ? "" : result.error().message);
  }
  std::string sig = keys_->sign(file_, "timestamp:1\tversion:0.1.2");
  // A mismatch names both the signed and the announced version.
  EXPECT_EQ(check(sig, content_, "0.1.3").error().message,
            "The update was signed for version 0.1.2 but the update endpoint announced version 0.1.3. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

TEST_F(MinisignTest, MalformedInputs) {
  std::string sig = keys_->sign(file_);
  auto lines = lines_of(sig);
  const std::string encoding(minisign_invalid_encoding);

  // Not Base64, or Base64 of bytes that are not UTF-8.
  for (std::string bad : {std::string("not base64!"), base64("\xff\xfe untrusted")}) {
    // The message quotes the bad input exactly as it was passed.
    auto r = verify_update_signature(file_of(content_), keys_->pubkey_base64(), bad, "0.2.0", false);
    EXPECT_EQ(r.error().message,
              "The signature " + bad +
                  " could not be decoded: it must be a valid Base64 string, and it must be the contents of the "
                  "\".sig\" file produced by the bundler, as a string.");
  }

  // A file of three lines, a replaced first line, a signature line missing its first four Base64
  // characters, and a global signature that is not Base64 each give the encoding error.
  EXPECT_EQ(check(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", content_).error().message, encoding);
  EXPECT_EQ(check(with_line(sig, 0, "comment: x"), content_).error().message, encoding);
  EXPECT_EQ(check(with_line(sig, 1, lines[1].substr(4)), content_).error().message, encoding);
  EXPECT_EQ(check(with_line(sig, 3, "@@@"), content_).error().message, encoding);

  // Replaces the second decoded byte, which is the second character of the two-byte algorithm tag.
  auto alg = [&](const std::string& line, char second) {
    auto bytes = decode_base64(line);
    (*bytes)[1] = second;
    return base64(*bytes);
  };
  // An unknown tag in the signature is reported as unsupported.
  EXPECT_EQ(check(with_line(sig, 1, alg(lines[1], 'X')), content_).error().message, minisign_unsupported_algorithm);

  auto pub = lines_of(keys_->pubkey_file());
  auto with_pub = [&](const std::string& pub_file) {
    return verify_update_signature(file_of(content_), base64(pub_file), base64(sig), "0.2.0", false);
  };
  // A public key whose tag is changed gets a different text from the one for an unknown tag in the
  // signature.
  EXPECT_EQ(with_pub(pub[0] + "\n" + alg(pub[1], 'D') + "\n").error().message, minisign_unexpected_algorithm);
  EXPECT_EQ(with_pub(pub[0] + "\n").error().message, encoding);
  // A missing or truncated key line, or a key that is not Base64, gives the encoding error.
  EXPECT_EQ(with_pub(pub[0] + "\n" + pub[1].substr(0, 40) + "\n").error().message, encoding);
  auto r = verify_update_signature(file_of(content_), "!!", base64(sig), "0.2.0", false);
  EXPECT_EQ(r.error().message, encoding);
}

// The single-pass Ed25519 check must agree with libsodium's own on good and damaged signatures.
TEST(MinisignPureEd25519, AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed keeps all 200 rounds reproducible.
  std::mt19937 rng(7);
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  MinisignPublicKey key;
  key.key = pk;
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};

  for (int round = 0; round < 200; ++round) {
    // Lengths range from 0 to 2999, so empty messages are covered too.
    std::vector<std::uint8_t> message(rng() % 3000);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    MinisignSignature sig;
    sig.algorithm = MinisignAlgorithm::pure;
    sig.key_id = key.key_id;
    sig.trusted_comment = "round";
    crypto_sign_detached(sig.signature.data(), nullptr, message.data(), message.size(), sk.data());

    int mutation = round % 4;  // 0: none, 1: message, 2: R, 3: S
    // XOR with a value from 1 to 255 always changes the byte. An empty message skips this, so that
    // round stays valid.
    if (mutation == 1 && !message.empty()) message[rng() % message.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // The first 32 bytes of the signature are R and the last 32 are S.
    if (mutation == 2) sig.signature[rng() % 32] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (mutation == 3) sig.signature[32 + rng() % 32] ^= static_cast<std::uint8_t>(1 + rng() % 255);

    // The global signature is made after the mutation, so only the file signature is damaged.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(), sk.data());

    // libsodium's verdict is the expected result.
    bool expected =
        crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), pk.data()) == 0;
    EXPECT_EQ(minisign_verify(key, sig, message).ok(), expected) << "round " << round;
  }

  // S + L: the same point, a non-canonical scalar; both refuse it.
  std::vector<std::uint8_t> message = {1, 2, 3};
  MinisignSignature sig;
  sig.algorithm = MinisignAlgorithm::pure;
  sig.key_id = key.key_id;
  crypto_sign_detached(sig.signature.data(), nullptr, message.data(), message.size(), sk.data());
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S as little-endian numbers, byte by byte with a carry. Any carry out of the top byte
  // is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig.signature[32 + i] + L[i] + carry;
    sig.signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Signs the signature bytes alone, so the global signature matches and only the scalar check can
  // refuse.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(), sk.data());
  EXPECT_NE(crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), pk.data()), 0);
  EXPECT_FALSE(minisign_verify(key, sig, message));
}

}  // namespace
}  // namespace kq
