/*
 * Looks up embedded files by exact key through the generated perfect hash and unpacks them on
 * request. find computes the one slot a key can occupy and compares that single stored key. get
 * runs find and then decompresses the entry's stream to its recorded size. csp_hashes joins the
 * global script hashes with those listed for a page.
 */
#include "package/asset_table.h"

#include <memory>
#include <utility>

namespace kq {

AssetTable::AssetTable(std::span<const StoredAsset> files, AssetIndex index,
                       std::span<const ScriptHash> script_hashes, PageHashes page_hashes)
    : files_(files), index_(index), script_hashes_(script_hashes), page_hashes_(std::move(page_hashes)) {}

const StoredAsset* AssetTable::find(std::string_view key) const noexcept {
  // An empty table or index would make the modulo in asset_slot divide by zero, so both cases
  // answer "not found" first.
  if (files_.empty() || index_.displacements.empty()) return nullptr;
  const StoredAsset& candidate = files_[asset_slot(key, index_, files_.size())];
  // The hash sends any key, stored or not, to some slot, so this comparison is what turns away a
  // miss.
  return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const StoredAsset* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->compressed, entry->size);
}

// Copies every entry into a new vector on each call.
std::vector<StoredAsset> AssetTable::iterate() const { return {files_.begin(), files_.end()}; }

std::vector<ScriptHash> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<ScriptHash> hashes(script_hashes_.begin(), script_hashes_.end());
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

}  // namespace kq
