// Brotli copies of the static files, made once for each version of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kq::site {

class BrotliCache {
 public:
  // Files above this size are not kept; `max_bytes` bounds all kept copies together.
  explicit BrotliCache(std::uintmax_t max_file_bytes = std::uintmax_t{16} << 20,
                       std::size_t max_bytes = std::size_t{64} << 20);

  // The Brotli stream of `file` as it is now: the kept copy while the file's size and modification
  // time are unchanged, else a new one. Null when the file cannot be read or is too large to keep.
  std::shared_ptr<const std::string> get(const std::filesystem::path& file);

 private:
  struct Entry {
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
    std::shared_ptr<const std::string> packed;
  };
  std::uintmax_t max_file_bytes_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace kq::site
