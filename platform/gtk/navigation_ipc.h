// The question the web process asks the program before the main frame loads a document: one frame
// "page id (u64 LE), length (u32 LE), URL bytes", answered by one byte, 1 to load or 0 to cancel.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kq::gtk::navigation_ipc {

inline constexpr std::uint32_t max_url_length = 1u << 20;

inline bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline void put_le(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t get_le(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

inline bool write_question(int fd, std::uint64_t page_id, std::string_view url) {
  if (url.size() > max_url_length) return false;
  unsigned char header[12];
  put_le(header, page_id, 8);
  put_le(header + 8, url.size(), 4);
  return write_all(fd, header, sizeof header) && write_all(fd, url.data(), url.size());
}

inline bool read_question(int fd, std::uint64_t& page_id, std::string& url) {
  unsigned char header[12];
  if (!read_all(fd, header, sizeof header)) return false;
  page_id = get_le(header, 8);
  auto length = static_cast<std::uint32_t>(get_le(header + 8, 4));
  if (length > max_url_length) return false;
  url.resize(length);
  return read_all(fd, url.data(), length);
}

}  // namespace kq::gtk::navigation_ipc
