// The Windows build carries none of the web desktop's files: Debian builds no Brotli decoder for mingw.
// The window always loads the site, so nothing it shows is missing.
#include <optional>
#include <vector>

#include "package/embedded_assets.h"

namespace kq {

namespace embedded {
const std::span<const StoredAsset> asset_files{};
const AssetIndex asset_index{};
const std::span<const ScriptHash> script_hashes{};
}  // namespace embedded

// With no decoder every stream counts as damaged; with no files none is ever asked for.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char>, std::size_t) { return std::nullopt; }

}  // namespace kq
