#include "package/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kq {

AssetTable::AssetTable(std::span<const StoredAsset> files, AssetIndex index,
                       std::span<const ScriptHash> script_hashes, PageHashes page_hashes)
    : files_(files), index_(index), script_hashes_(script_hashes), page_hashes_(std::move(page_hashes)) {}

const StoredAsset* AssetTable::find(std::string_view key) const noexcept {
  if (files_.empty() || index_.displacements.empty()) return nullptr;
  const StoredAsset& candidate = files_[asset_slot(key, index_, files_.size())];
  return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const StoredAsset* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->compressed);
}

std::vector<StoredAsset> AssetTable::iterate() const { return {files_.begin(), files_.end()}; }

std::vector<ScriptHash> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<ScriptHash> hashes(script_hashes_.begin(), script_hashes_.end());
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 1));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends before it is complete
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace kq
