// The tables that the build generates from the front-end build folder (tools/make-asset-table).
#pragma once

#include <span>

#include "package/asset_table.h"

namespace kq::embedded {

extern const std::span<const StoredAsset> asset_files;
extern const AssetIndex asset_index;
extern const std::span<const ScriptHash> script_hashes;  // sorted by text

// The table over them; the build's page holds no inline script or style, so no page has hashes of its own.
inline AssetTable asset_table() { return AssetTable(asset_files, asset_index, script_hashes, {}); }

}  // namespace kq::embedded
