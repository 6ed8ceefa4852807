#include "package/asset_table.h"

#include <brotli/decode.h>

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
  return brotli_decompress(entry->compressed, entry->size);
}

std::vector<StoredAsset> AssetTable::iterate() const { return {files_.begin(), files_.end()}; }

std::vector<ScriptHash> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<ScriptHash> hashes(script_hashes_.begin(), script_hashes_.end());
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // One allocation of the recorded size, decoded into in place; one spare byte tells a stream that
  // unpacks to more from one that fills the answer exactly.
  std::vector<std::uint8_t> out(size + 1);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // Success with the spare byte untouched is the only right answer: needing more output means the
  // stream is longer than recorded, needing more input that it ends early.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 1) return std::nullopt;
  out.pop_back();
  return out;
}

}  // namespace kq
