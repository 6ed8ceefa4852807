// A small blocking HTTP client: GET with streamed bodies, redirects and bounds on every transfer.
// The rules (schemes, redirects, body bounds) live here; one request on the wire is the transport's
// (http_client_transport.h), so every transport keeps them by implementing that one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kq::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Case-insensitive look-up; the first header of that name.
const std::string* find_header(const Headers& headers, std::string_view name);

// Bounds that keep a hostile or broken server from holding memory or a thread without end.
struct TransferLimits {
  // A body longer than this, declared or received, fails the transfer.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // Connecting, and every stretch without a byte arriving, may last this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // The whole transfer, redirects included, ends within this time, plus a second for every
  // min_bytes_per_second bytes of the body (its Content-Length, or what has arrived when it declares
  // none): a server that drips its answer ends with an error. Zero: no deadline.
  std::chrono::milliseconds deadline{0};
  std::uint64_t min_bytes_per_second = 0;
  int max_redirects = 10;
};

struct ClientOptions {
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  TransferLimits limits;
};

// The status and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  Headers headers;
};

enum class BodyAction { read, stop };

class Transport;

// Called once with the final response's head, before any body byte; `stop` skips the body.
using HeadHandler = std::function<BodyAction(const ResponseHead&)>;
// Called for each chunk of the body as it arrives.
using ChunkHandler = std::function<void(std::span<const char> chunk)>;

// Sends a GET over `transport` and follows redirects, only to http and https and never from https to
// http. A body that runs past its
// Content-Length or past the limits fails, as does a transfer that stalls. Fails with the client's
// text when the request cannot be sent ("error sending request ...") or the body cannot be read
// ("error reading response body: ..."); the second kind comes only after on_head.
Result<ResponseHead> get(Transport& transport, const std::string& url, const Headers& headers,
                         const ClientOptions& options, const HeadHandler& on_head, const ChunkHandler& on_chunk);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The registered reason phrase of a status code, or none.
std::optional<std::string_view> reason_phrase(long status);

// "Content-Length": a decimal number with an optional leading "+"; none when it is not one.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace kq::http
