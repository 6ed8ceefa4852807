// The installer's download, held in memory, and its minisign signature check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater.h"

namespace kq {

// The downloaded body, held in memory in fixed-size blocks (no reallocation copies).
class DownloadBuffer {
 public:
  void append(std::span<const char> data);
  std::uint64_t size() const { return size_; }
  template <class F>
  void for_each_block(F&& f) const {
    for (const auto& b : blocks_) f(std::span<const std::uint8_t>(b.data(), b.size()));
  }
  // Up to n bytes from the start.
  std::vector<std::uint8_t> head(std::size_t n) const;

 private:
  static constexpr std::size_t block_size = 1 << 20;
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::uint64_t size_ = 0;
};

// The download of install_update on its own: the whole body in memory, nothing on disk.
Result<DownloadBuffer> download_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                                       const DownloadFinished& on_finished);

// The signature check of an in-memory download against the settings' key and the manifest's version.
Result<void> verify_update_signature(const DownloadBuffer& data, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version);

// The text for a download answered with a status outside 200-299.
std::string download_status_text(long status);

}  // namespace kq
