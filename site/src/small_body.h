// Calls that take a small body: every call but an upload chunk. The body is read as it comes and at
// most max_json_body bytes of it are kept, so a client can't make the site hold more than that.
// An upload chunk's body goes on to the disk piece by piece as it arrives (StreamedBody).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kq::site {

using SmallBodyHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The handler sees the request with its body (and the fields of a form body). A longer body is read
// to its end, so the connection stays in step, without being kept, and answered 413.
httplib::Server::HandlerWithContentReader small_body(SmallBodyHandler handler);

// A body that its handler reads as it arrives, so that its work on one piece overlaps the sending of
// the next. What the handler leaves unread is read to its end without being kept, so the connection
// stays in step; a body that fails on its way gets the server's answer, whatever the handler said.
class StreamedBody {
 public:
  StreamedBody(const httplib::Request& req, const httplib::ContentReader& content, httplib::Response& res);

  // The length the sender gave in advance; none for a chunked body.
  std::optional<std::int64_t> declared_length() const { return declared_; }
  // Gives each piece to `take` as it arrives, once. False when the body failed on its way (cut off, or
  // refused by the server). When `take` throws, the rest is still read, then the exception goes on.
  bool read(const std::function<void(std::string_view)>& take);
  // The bytes read so far.
  std::int64_t received() const { return received_; }
  // Reads what is left unread; a failed body's answer becomes the server's.
  void finish();

 private:
  enum class State { unread, reading, whole, failed };
  const httplib::ContentReader& content_;
  httplib::Response& res_;
  std::optional<std::int64_t> declared_;
  State state_ = State::unread;
  int server_status_ = 400;
  std::int64_t received_ = 0;
};

using StreamedHandler = std::function<void(const httplib::Request&, httplib::Response&, StreamedBody&)>;

// The handler reads the body as it arrives, or not at all.
httplib::Server::HandlerWithContentReader streamed_body(StreamedHandler handler);

// The 413 answer in the shape of the call's part of the site (auth backend, Drive API, pages).
void refuse_too_large(const httplib::Request& req, httplib::Response& res);

}  // namespace kq::site
