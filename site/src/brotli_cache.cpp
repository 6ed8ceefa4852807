/*
 * Compresses static files with Brotli on request and keeps each result in memory, keyed by path,
 * for as long as the file's size and modification time match. get checks the map under mutex_,
 * then reads and compresses outside the lock, then stores the result and adds it to the running
 * byte total. Results are shared_ptrs, so a caller's copy stays valid after its entry is replaced
 * or cleared.
 */
#include "brotli_cache.h"

#include <brotli/encode.h>

#include <system_error>

#include "static_files.h"

namespace kq::site {

namespace fs = std::filesystem;

BrotliCache::BrotliCache(std::uintmax_t max_file_bytes, std::size_t max_bytes)
    : max_file_bytes_(max_file_bytes), max_bytes_(max_bytes) {}

std::shared_ptr<const std::string> BrotliCache::get(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > max_file_bytes_) return nullptr;
  fs::file_time_type modified = fs::last_write_time(file, ec);
  if (ec) return nullptr;
  const std::string key = file.string();
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.size == size && it->second.modified == modified) {
      return it->second.packed;
    }
  }

  std::string body;
  // A file written while it was read is packed again on the next request.
  if (!read_file(file, body) || body.size() != size) return nullptr;
  // The buffer is sized to Brotli's worst case, so one-shot compression has room; packed_size goes
  // in as the capacity and comes back as the real length.
  std::string packed(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  std::size_t packed_size = packed.size();
  if (packed.empty() ||
      !BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             body.size(), reinterpret_cast<const std::uint8_t*>(body.data()),
                             &packed_size, reinterpret_cast<std::uint8_t*>(packed.data()))) {
    return nullptr;
  }
  packed.resize(packed_size);
  auto shared = std::make_shared<const std::string>(std::move(packed));

  std::lock_guard lock(mutex_);
  // Another thread may have stored the same file meanwhile; the replaced entry's size is
  // subtracted first, so bytes_ counts only the copies that are kept.
  auto [it, added] = entries_.try_emplace(key, Entry{size, modified, shared});
  if (!added) {
    bytes_ -= it->second.packed->size();
    it->second = Entry{size, modified, shared};
  }
  bytes_ += shared->size();
  // Past the bound the kept copies start over; a site serves far fewer bytes than that.
  if (bytes_ > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  return shared;
}

}  // namespace kq::site
