// The embedded front-end files: exact path key to one Brotli stream each, found by a perfect hash that
// tools/make-asset-table generates, with the script hashes for content-security policies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/assets.h"

namespace kq {

// Hash and displace: a key's bucket picks a displacement that sends it to its own slot. The generator
// computes the same functions; changing one means changing both.
struct AssetIndex {
  std::uint64_t seed = 0;
  std::span<const std::uint64_t> displacements;  // one per bucket
};

constexpr std::uint64_t asset_hash_mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325u ^ seed;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3u;
  return asset_hash_mix(h);
}

// The only slot that can hold the key, for a table of file_count entries.
constexpr std::size_t asset_slot(std::string_view key, const AssetIndex& index, std::size_t file_count) noexcept {
  std::uint64_t h = asset_key_hash(key, index.seed);
  std::uint64_t displacement = index.displacements[h % index.displacements.size()];
  return asset_hash_mix(h ^ displacement) % file_count;
}

// Page path -> the hashes of that page's inline scripts and styles.
using PageHashes = std::map<std::string_view, std::span<const ScriptHash>>;

// Refers to the generated tables and owns none of them.
class AssetTable final : public AssetSource {
 public:
  AssetTable(std::span<const StoredAsset> files, AssetIndex index, std::span<const ScriptHash> script_hashes,
             PageHashes page_hashes);

  void setup() override {}
  // Decompresses the whole file anew; none for an unknown key or a stream that is damaged, cut short or
  // unpacks to another size than the entry's.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<StoredAsset> iterate() const override;
  // The global script hashes, then those of the page.
  std::vector<ScriptHash> csp_hashes(std::string_view page) const override;

  // The stored entry of exactly this key, or null; compares one key and allocates nothing.
  const StoredAsset* find(std::string_view key) const noexcept;

 private:
  std::span<const StoredAsset> files_;
  AssetIndex index_;
  std::span<const ScriptHash> script_hashes_;
  PageHashes page_hashes_;
};

// Decompresses one complete Brotli stream of exactly `size` unpacked bytes; none when it is damaged, ends
// early or unpacks to more or fewer bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream, std::size_t size);

}  // namespace kq
