// The Drive's file I/O: bodies written in place, synced, hashed and removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "linux/fd.h"

namespace kq::site::drive_detail {

// The error text of a failed system call.
std::string system_error(const std::string& what);
linux_os::Fd open_file(const std::filesystem::path& file, int flags);
void write_all_at(int fd, std::string_view bytes, std::int64_t offset);
// Writes bytes that come in small pieces (a body as it arrives) on from `offset` of a file, gathered
// into writes of 64 KiB: the server reads a body 4 KiB at a time, and a write call costs ext4 more
// than copying 4 KiB into the page cache does.
class GatheredWrite {
 public:
  GatheredWrite(int fd, std::int64_t offset);
  void add(std::string_view bytes);
  // Writes what is gathered.
  void flush();

 private:
  int fd_;
  std::int64_t at_;
  std::string pending_;
};

// Copies the first `length` bytes of `from` into `to` at `offset`.
void copy_at(int from, int to, std::int64_t offset, std::int64_t length);
void sync_folder(const std::filesystem::path& folder);
std::string hash_file(const std::filesystem::path& file);
void remove_quietly(const std::filesystem::path& file);

}  // namespace kq::site::drive_detail
