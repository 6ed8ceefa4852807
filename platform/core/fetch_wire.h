// How the program and its fetch process talk over one socket: frames of a kind byte and the payload's
// length (u32 LE), then the payload. The program sends one request frame; the fetch process answers
// with a head frame, the body's chunk frames and an end frame, or with an error frame at any point.
// Every text inside a payload is length-prefixed too, so a header value can hold any byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.h"

namespace kq::http::fetch_wire {

enum class Kind : unsigned char { request = 'R', head = 'H', chunk = 'C', end = 'E', error = 'X' };

inline constexpr std::size_t frame_header_length = 5;
// No frame is longer: a body goes in 64 KiB chunks, and a longer head or request is refused.
inline constexpr std::uint32_t max_payload = 1u << 20;

struct FrameHeader {
  Kind kind;
  std::uint32_t length;
};

// The five bytes that start a frame with this payload length.
std::string frame_header(Kind kind, std::size_t length);
// None when the kind is unknown or the length is over max_payload.
std::optional<FrameHeader> parse_frame_header(std::string_view bytes);

struct Request {
  std::string url;
  Headers headers;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::chrono::milliseconds idle_timeout{0};
};

std::string encode_request(const Request& request);
// None unless the payload is exactly one request.
std::optional<Request> decode_request(std::string_view payload);

std::string encode_head(const ResponseHead& head);
std::optional<ResponseHead> decode_head(std::string_view payload);

}  // namespace kq::http::fetch_wire
