// The minisign primitives from libgcrypt. Its EdDSA call wants the whole message, so the check is
// written on its point arithmetic: one routine serves the streamed and the in-memory form alike.
#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "owned.h"
#include "signature_crypto.h"

namespace kq::crypto {
namespace {

// Runs libgcrypt's version check and setup once per process, however many threads get here first;
// a library that fails the check aborts the process.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // only public data passes through here
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// gcrypt names its handles by their pointer types.
template <class Handle, auto release>
using OwnedHandle = Owned<std::remove_pointer_t<Handle>, release>;

using Mpi = OwnedHandle<gcry_mpi_t, gcry_mpi_release>;
using Point = OwnedHandle<gcry_mpi_point_t, gcry_mpi_point_release>;
using Curve = OwnedHandle<gcry_ctx_t, gcry_ctx_release>;

Mpi new_mpi() { return Mpi(gcry_mpi_new(0)); }
Point new_point() { return Point(gcry_mpi_point_new(0)); }

// Each call builds a fresh Ed25519 curve context; any failure aborts, so callers never get a null
// curve.
Curve new_curve() {
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) std::abort();
  return Curve(ctx);
}

// Wraps one libgcrypt digest handle, opened with the given algorithm and read back in finish with
// that same algorithm.
class Hash final : public Hash512 {
 public:
  explicit Hash(int algorithm) : algorithm_(algorithm) {
    gcry_md_hd_t handle = nullptr;
    if (gcry_md_open(&handle, algorithm, 0) != 0) std::abort();
    handle_.reset(handle);
  }
  void update(std::span<const std::uint8_t> data) override { gcry_md_write(handle_.get(), data.data(), data.size()); }
  Digest512 finish() override {
    Digest512 digest;
    // Exactly digest.size() bytes are copied from what gcry_md_read gives, so the algorithm must
    // produce at least 64 bytes; BLAKE2b-512 and SHA-512 both do.
    std::memcpy(digest.data(), gcry_md_read(handle_.get(), algorithm_), digest.size());
    return digest;
  }

 private:
  int algorithm_;
  OwnedHandle<gcry_md_hd_t, gcry_md_close> handle_;
};

// Little-endian bytes, as Ed25519 writes its numbers.
Mpi from_little_endian(const std::uint8_t* bytes, std::size_t size) {
  // gcry_mpi_scan reads unsigned big-endian, so the bytes are reversed into a buffer first;
  // callers pass the 32-byte S and the 64-byte digest.
  std::uint8_t big[64];
  std::reverse_copy(bytes, bytes + size, big);
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, big, size, nullptr) != 0) std::abort();
  return Mpi(m);
}

bool is_zero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Whether the little-endian 32-byte number is below the limit (also little-endian).
bool below(const std::uint8_t* number, const std::uint8_t* limit) {
  // Compares from the most significant byte down, and the first differing byte decides; for
  // example 0x0f against 0x10 in the top byte gives true at once. Equal numbers give false, so a
  // number equal to the limit is refused.
  for (int i = 31; i >= 0; --i) {
    if (number[i] != limit[i]) return number[i] < limit[i];
  }
  return false;
}

constexpr std::uint8_t group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
constexpr std::uint8_t field_prime[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// The identity is (0, 1) in affine coordinates; a point for which libgcrypt gives no affine
// coordinates is also counted as the identity.
bool is_identity(gcry_ctx_t curve, gcry_mpi_point_t point) {
  Mpi x = new_mpi(), y = new_mpi();
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, curve) != 0) return true;
  return gcry_mpi_cmp_ui(x.get(), 0) == 0 && gcry_mpi_cmp_ui(y.get(), 1) == 0;
}

// The 32-byte encoding: y little-endian, the sign of x in the top bit.
bool encode(gcry_ctx_t curve, gcry_mpi_point_t point, std::uint8_t out[32]) {
  Mpi x = new_mpi(), y = new_mpi();
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, curve) != 0) return false;
  std::uint8_t big[32] = {};
  std::size_t written = 0;
  // gcry_mpi_print writes y big-endian in as few bytes as it needs; for example, y = 5 gives
  // written = 1.
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big, sizeof big, &written, y.get()) != 0) return false;
  std::uint8_t aligned[32] = {};
  // Right-aligning into 32 bytes restores the leading zeros. For y = 5, aligned[31] = 5, and after
  // the reversal out[0] = 5.
  std::memcpy(aligned + 32 - written, big, written);
  std::reverse_copy(aligned, aligned + 32, out);
  // The low bit of x is the sign, carried in the top bit of the last byte.
  if (gcry_mpi_test_bit(x.get(), 0)) out[31] |= 0x80;
  return true;
}

// A canonical encoding of a point on the curve, of the main subgroup and not of small order.
bool decode_valid_point(gcry_ctx_t curve, const gcry_mpi_t order, const std::uint8_t bytes[32],
                        gcry_mpi_point_t point) {
  std::uint8_t y[32];
  std::memcpy(y, bytes, 32);
  // Clearing the sign bit leaves y. A y at or above field_prime would be a second spelling of a
  // smaller value, so it is refused before any decoding.
  y[31] &= 0x7f;
  if (!below(y, field_prime)) return false;
  // The 32 bytes, sign bit included, go to the decoder as a 256-bit opaque value.
  Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, bytes, 256));
  if (gcry_mpi_ec_decode_point(point, encoded.get(), curve) != 0) return false;
  if (!gcry_mpi_ec_curve_point(point, curve)) return false;
  Mpi eight = new_mpi();
  gcry_mpi_set_ui(eight.get(), 8);
  Point multiple = new_point();
  // A point whose multiple by eight is the identity has small order and is refused.
  gcry_mpi_ec_mul(multiple.get(), eight.get(), point, curve);
  if (is_identity(curve, multiple.get())) return false;
  // Multiplying by the group order must give the identity; this keeps only points of the main
  // subgroup.
  gcry_mpi_ec_mul(multiple.get(), order, point, curve);
  if (!is_identity(curve, multiple.get())) return false;
  // The decoder does not refuse x = 0 with the sign bit set; the re-encoding does.
  std::uint8_t again[32];
  return encode(curve, point, again) && std::memcmp(again, bytes, 32) == 0;
}

}  // namespace

std::unique_ptr<Hash512> new_blake2b_512() {
  init();
  return std::make_unique<Hash>(GCRY_MD_BLAKE2B_512);
}

std::unique_ptr<Hash512> new_sha512() {
  init();
  return std::make_unique<Hash>(GCRY_MD_SHA512);
}

bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message, const Ed25519Key& key) {
  // Hashes R, then the key, then the message with SHA-512. This is the same input the hashed form
  // expects, so the in-memory check reuses it.
  auto hash = new_sha512();
  // Only R, the first 32 bytes of the signature, enters the hash; S stays out.
  hash->update(std::span(signature.data(), 32));
  hash->update(key);
  hash->update(message);
  return ed25519_verify_hashed(signature, hash->finish(), key);
}

bool ed25519_verify_hashed(const Ed25519Signature& signature, const Digest512& r_a_message_hash,
                           const Ed25519Key& key) {
  init();
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  // S must be nonzero and below group_order; an S equal to the order fails below().
  if (!below(s, group_order) || is_zero(s, 32)) return false;

  Curve owned_curve = new_curve();
  gcry_ctx_t curve = owned_curve.get();
  // The curve's order n, copied so that the Mpi owns it.
  Mpi order(gcry_mpi_ec_get_mpi("n", curve, 1));
  Point r_point = new_point(), a_point = new_point();
  // Both R and the key must be canonical points of the main subgroup; either failing ends the
  // check with false.
  if (!decode_valid_point(curve, order.get(), r, r_point.get())) return false;
  if (!decode_valid_point(curve, order.get(), key.data(), a_point.get())) return false;

  // The 64-byte digest is read little-endian and reduced modulo the order. A result of zero is
  // refused, since h·A would then vanish from the equation.
  Mpi h = from_little_endian(r_a_message_hash.data(), r_a_message_hash.size());
  gcry_mpi_mod(h.get(), h.get(), order.get());
  if (gcry_mpi_cmp_ui(h.get(), 0) == 0) return false;
  Mpi s_number = from_little_endian(s, 32);

  // The base point g, copied so that the Point owns it.
  Point base(gcry_mpi_ec_get_point("g", curve, 1));
  Point sb = new_point(), ha = new_point(), check = new_point();
  // The check computes S·B − h·A and compares its encoding with R's bytes. Since R decoded
  // canonically, a byte match means the same point.
  gcry_mpi_ec_mul(sb.get(), s_number.get(), base.get(), curve);
  gcry_mpi_ec_mul(ha.get(), h.get(), a_point.get(), curve);
  gcry_mpi_ec_sub(check.get(), sb.get(), ha.get(), curve);
  std::uint8_t encoded[32];
  return encode(curve, check.get(), encoded) && std::memcmp(encoded, r, 32) == 0;
}

const char* library_name() { return "libgcrypt"; }

}  // namespace kq::crypto
