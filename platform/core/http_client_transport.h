// What a transport of the HTTP client does: one GET on the wire, no redirect followed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_client.h"

namespace kq::http {

// A header line's text without the optional white space (and line end) around it.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// When a transfer must have ended, and the time it was given (for the error text).
struct TransferDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds allowed;
};

inline std::string deadline_text(const TransferDeadline& deadline) {
  return "the transfer did not end within " + std::to_string(deadline.allowed.count()) + " ms";
}

struct TransportHandlers {
  // Once, as soon as the head of the final (non-1xx) response is in, before any body byte.
  HeadHandler on_head;
  // The body as it came over the wire, without content decoding; a returned text ends the
  // transfer with "error reading response body: " and that text.
  std::function<std::optional<std::string>(std::span<const char> chunk)> on_chunk;
  // The transfer's deadline, or none; it moves with the head and the body, so it is asked again at the
  // start, after the head and after each chunk. Past it the transfer fails with deadline_text.
  std::function<std::optional<TransferDeadline>()> deadline;
};

// One GET on the wire, over whatever the system offers (native.h picks it).
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one GET to an http or https URL. Honours the TLS flags of `options`,
  // limits.idle_timeout (connecting, and any stretch with no byte arriving; a head that is still
  // incomplete may count as nothing) and handlers.deadline; the caller applies the other limits. A body that is not read
  // to its end is dropped with its connection, never drained. Exceptions of the handlers come out of
  // this call. May be called on any thread, on several at once. Error texts: "error sending request
  // for url (<url>): ..." before on_head, "error reading response body: ..." after it.
  virtual Result<ResponseHead> send(const std::string& url, const Headers& headers, const ClientOptions& options,
                                    const TransportHandlers& handlers) = 0;
};

}  // namespace kq::http
