// A small blocking HTTP client over libcurl: GET with streamed bodies, no time-out of its own.
#pragma once

#include <cstdint>
#include <functional>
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

struct ClientOptions {
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// The status and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  Headers headers;
};

enum class BodyAction { read, stop };

// Called once with the final response's head, before any body byte; `stop` skips the body.
using HeadHandler = std::function<BodyAction(const ResponseHead&)>;
// Called for each chunk of the body as it arrives.
using ChunkHandler = std::function<void(std::span<const char> chunk)>;

// Sends a GET. Fails with the client's text when the request cannot be sent or the body cannot be read.
Result<ResponseHead> get(const std::string& url, const Headers& headers, const ClientOptions& options,
                         const HeadHandler& on_head, const ChunkHandler& on_chunk);

// The registered reason phrase of a status code, or none.
std::optional<std::string_view> reason_phrase(long status);

// "Content-Length": a decimal number with an optional leading "+"; none when it is not one.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace kq::http
