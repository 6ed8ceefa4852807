/*
 * Encodes and decodes the fetch wire format. Frames are a one-byte kind followed by a four-byte
 * little-endian length. Payloads are built from little-endian numbers, length-prefixed texts and
 * counted header lists. Encoders append to a string; decoders walk a Reader and refuse a payload
 * that runs short, holds out-of-range values or leaves bytes over.
 */
#include "fetch_wire.h"

#include <algorithm>
#include <cstdint>

namespace kq::http::fetch_wire {
namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
  // Lowest byte first: 0x0102 written in 4 bytes gives 02 01 00 00. Bits beyond the width are
  // dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
}

void put_text(std::string& out, std::string_view text) {
  put_le(out, text.size(), 4);
  out += text;
}

void put_headers(std::string& out, const Headers& headers) {
  put_le(out, headers.size(), 4);
  for (const auto& h : headers) {
    put_text(out, h.name);
    put_text(out, h.value);
  }
}

// Reads a payload front to back; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool number(std::uint64_t& value, int bytes) {
    if (rest_.size() < static_cast<std::size_t>(bytes)) return false;
    value = 0;
    // Bytes are read from the last one down, so the first byte ends up lowest, mirroring put_le.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(static_cast<std::size_t>(bytes));
    return true;
  }
  bool text(std::string& out) {
    std::uint64_t length = 0;
    // The claimed length is checked against what remains, so a length past the end fails instead
    // of reading beyond it.
    if (!number(length, 4) || rest_.size() < length) return false;
    out.assign(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
  }
  bool headers(Headers& out) {
    std::uint64_t count = 0;
    if (!number(count, 4)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      Header h;
      if (!text(h.name) || !text(h.value)) return false;
      out.push_back(std::move(h));
    }
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string frame_header(Kind kind, std::size_t length) {
  std::string out(1, static_cast<char>(kind));
  put_le(out, length, 4);
  return out;
}

std::optional<FrameHeader> parse_frame_header(std::string_view bytes) {
  Reader reader(bytes.substr(1));
  std::uint64_t length = 0;
  if (bytes.size() != frame_header_length || !reader.number(length, 4) || length > max_payload) return std::nullopt;
  const auto kind = static_cast<Kind>(bytes[0]);
  // A kind byte outside the five known kinds gives none, as does a length over max_payload.
  switch (kind) {
    case Kind::request:
    case Kind::head:
    case Kind::chunk:
    case Kind::end:
    case Kind::error: return FrameHeader{kind, static_cast<std::uint32_t>(length)};
  }
  return std::nullopt;
}

std::string encode_request(const Request& request) {
  std::string out;
  // Bit 0 accepts invalid certificates and bit 1 invalid hostnames; decode_request refuses any
  // other bit.
  put_le(out, (request.accept_invalid_certs ? 1u : 0u) | (request.accept_invalid_hostnames ? 2u : 0u), 1);
  // A negative timeout is written as 0.
  put_le(out, static_cast<std::uint64_t>(std::max<std::int64_t>(request.idle_timeout.count(), 0)), 8);
  put_text(out, request.url);
  put_headers(out, request.headers);
  return out;
}

std::optional<Request> decode_request(std::string_view payload) {
  Reader reader(payload);
  Request request;
  std::uint64_t flags = 0, idle = 0;
  // idle above INT64_MAX is refused, so the conversion to signed milliseconds cannot turn
  // negative.
  if (!reader.number(flags, 1) || flags > 3 || !reader.number(idle, 8) || idle > INT64_MAX ||
      !reader.text(request.url) || !reader.headers(request.headers) || !reader.done()) {
    return std::nullopt;
  }
  request.accept_invalid_certs = flags & 1;
  request.accept_invalid_hostnames = flags & 2;
  request.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(idle));
  return request;
}

std::string encode_head(const ResponseHead& head) {
  std::string out;
  put_le(out, static_cast<std::uint64_t>(head.status), 4);
  put_headers(out, head.headers);
  return out;
}

std::optional<ResponseHead> decode_head(std::string_view payload) {
  Reader reader(payload);
  ResponseHead head;
  std::uint64_t status = 0;
  if (!reader.number(status, 4) || !reader.headers(head.headers) || !reader.done()) return std::nullopt;
  // The status goes back as the four unsigned bytes that encode_head wrote.
  head.status = static_cast<long>(status);
  return head;
}

}  // namespace kq::http::fetch_wire
