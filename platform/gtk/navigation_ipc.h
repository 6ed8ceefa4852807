// The question the web process asks the program before a main-frame navigation goes on: one frame
// "page id (u64 LE), length (u32 LE), URL bytes", answered by one byte, 1 to go on or 0 to cancel. The
// program listens on a socket in the abstract namespace, so nothing of it is ever left on disk.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kq::gtk::navigation_ipc {

inline constexpr std::uint32_t max_url_length = 1u << 20;
inline constexpr std::size_t header_length = 12;
// How long the web process waits for an answer; no answer in time cancels the navigation.
inline constexpr std::chrono::milliseconds answer_limit{5000};

// The address of an abstract socket name (a leading NUL byte, then the name); its length, or 0 when the
// name does not fit.
inline socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

inline void put_le(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t get_le(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

inline std::string question_frame(std::uint64_t page_id, std::string_view url) {
  std::string frame(header_length, '\0');
  auto* header = reinterpret_cast<unsigned char*>(frame.data());
  put_le(header, page_id, 8);
  put_le(header + 8, url.size(), 4);
  frame += url;
  return frame;
}

struct Question {
  std::uint64_t page_id = 0;
  std::string url;
};

enum class FrameState { incomplete, complete, invalid };

// Reads the question at the front of what has arrived; when complete, `used` is the frame's length.
inline FrameState read_question(std::string_view received, Question& question, std::size_t& used) {
  if (received.size() < header_length) return FrameState::incomplete;
  const auto* header = reinterpret_cast<const unsigned char*>(received.data());
  auto length = static_cast<std::uint32_t>(get_le(header + 8, 4));
  if (length > max_url_length) return FrameState::invalid;
  if (received.size() < header_length + length) return FrameState::incomplete;
  question.page_id = get_le(header, 8);
  question.url.assign(received.substr(header_length, length));
  used = header_length + length;
  return FrameState::complete;
}

// Sends the question on a non-blocking socket and waits for the answer, all within the limit; none when
// the answer did not come (the socket is then out of step and must be closed).
inline std::optional<bool> ask(int fd, std::uint64_t page_id, std::string_view url, std::chrono::milliseconds limit) {
  if (url.size() > max_url_length) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto wait_for = [&](short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  };
  const std::string frame = question_frame(page_id, url);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(POLLOUT)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  for (;;) {
    unsigned char answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) return answer == 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(POLLIN)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace kq::gtk::navigation_ipc
