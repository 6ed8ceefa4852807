// A text handed to another process as a file it can read but nobody can change any more: a memfd sealed
// against writing, growing and shrinking. Header-only: the web-process extension writes them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "linux/errno_text.h"
#include "linux/fd.h"

namespace kq::linux_os {

// What makes a file's size and bytes fixed for good.
inline constexpr int fixed_content_seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// The text in a new sealed memfd; none, with errno set, when it cannot be made.
inline Fd sealed_file(const char* name, std::string_view text) {
  Fd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fd;
  for (std::size_t written = 0; written < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fd();
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, fixed_content_seals | F_SEAL_SEAL) != 0) return Fd();
  return fd;
}

// The whole text of a file another process sent, at most `limit` bytes. Only a file whose size and bytes
// can no longer change is read: a pipe, a socket or a device could block the reader or never end, and a
// file the sender still writes could change while it is read.
inline Result<std::string> read_sealed_file(int fd, std::size_t limit) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return make_error(errno_text("the file cannot be examined", errno));
  int seals = S_ISREG(status.st_mode) ? ::fcntl(fd, F_GET_SEALS) : -1;
  if (seals < 0 || (seals & fixed_content_seals) != fixed_content_seals) {
    return make_error("the file is not sealed against change", ErrorKind::invalid_input);
  }
  if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > limit) {
    return make_error("the file is larger than " + std::to_string(limit) + " bytes", ErrorKind::invalid_input);
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  for (std::size_t read = 0; read < text.size();) {
    ssize_t n = ::pread(fd, text.data() + read, text.size() - read, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text("the file cannot be read", errno));
    if (n == 0) return make_error("the file ended before its size");  // cannot happen to a sealed file
    read += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace kq::linux_os
