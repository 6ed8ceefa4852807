/*
 * POSIX file I/O for the Drive's stored bodies. It provides positioned writes and copies that
 * retry on EINTR and throw runtime_error with errno's text, gathering of small pieces into larger
 * writes, directory fsync, a SHA-256 of a whole file, and silent removal. Every file is opened
 * with O_CLOEXEC, and mode 0600 applies whenever the flags create one.
 */
#include "drive_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sha256_stream.h"

namespace kq::site::drive_detail {

namespace fs = std::filesystem;

// Reads errno at the time of the call, so it must be called right after the failing system call.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

linux_os::Fd open_file(const fs::path& file, int flags) {
  return linux_os::Fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
}

void write_all_at(int fd, std::string_view bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    // pwrite may write less than asked and does not move the file offset. The loop carries on from
    // where it stopped, and a zero-byte write counts as failure rather than spinning forever.
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(system_error("write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

namespace {
constexpr std::size_t gathered_bytes = 64 << 10;
}

GatheredWrite::GatheredWrite(int fd, std::int64_t offset) : fd_(fd), at_(offset) { pending_.reserve(gathered_bytes); }

void GatheredWrite::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // For example, with 60 KiB pending and a 10 KiB piece, 4 KiB fills the buffer and is written,
    // and the other 6 KiB start the next buffer.
    std::size_t n = std::min(bytes.size(), gathered_bytes - pending_.size());
    pending_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (pending_.size() == gathered_bytes) flush();
  }
}

void GatheredWrite::flush() {
  // A partial buffer is written only here, so the owner must call flush after the last add. With
  // nothing pending, the call writes nothing.
  write_all_at(fd_, pending_, at_);
  at_ += static_cast<std::int64_t>(pending_.size());
  pending_.clear();
}

void copy_at(int from, int to, std::int64_t offset, std::int64_t length) {
  // The buffer is at most 64 KiB, and smaller for a shorter length; a zero length gives an empty
  // buffer and no reads.
  std::string buffer(std::min<std::int64_t>(length, 1 << 16), '\0');
  for (std::int64_t at = 0; at < length;) {
    ssize_t n = ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                 static_cast<std::int64_t>(buffer.size()), length - at)),
                        at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(system_error("read"));
    // A source shorter than `length` throws rather than copying less than asked.
    if (n == 0) throw std::runtime_error("read: the file ends early");
    write_all_at(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), offset + at);
    at += n;
  }
}

void sync_folder(const fs::path& folder) {
  linux_os::Fd dir = open_file(folder, O_RDONLY | O_DIRECTORY);
  // Syncing the folder itself makes a newly created or renamed entry durable.
  if (!dir || ::fsync(dir.get()) != 0) throw std::runtime_error(system_error("sync " + folder.string()));
}

std::string hash_file(const fs::path& file) {
  linux_os::Fd in = open_file(file, O_RDONLY);
  if (!in) throw std::runtime_error(system_error("open " + file.string()));
  Sha256Stream hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(system_error("read " + file.string()));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  // Every error, a missing file included, is ignored.
  fs::remove(file, ec);
}

}  // namespace kq::site::drive_detail
