/*
 * Checks the fetch wire format. Requests and response heads round-trip through their encode and
 * decode pairs byte for byte. A payload that is cut short or carries extra bytes is refused. Frame
 * headers carry a kind and a length of at most max_payload.
 */
#include "core/fetch_wire.h"

#include <gtest/gtest.h>

namespace kq::http::fetch_wire {
namespace {

// All 256 byte values from 0 to 255 in order, so the round trip shows that no byte is escaped,
// dropped or taken as the end of a text.
std::string every_byte() {
  std::string out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

// Any byte of a text comes through as it was: CR, LF and NUL included, and header names as given.
TEST(FetchWire, RequestsAndHeadsCarryEveryByte) {
  Request request{"https://updates.example/latest.json?v=0.1.1",
                  {{"User-Agent", "kestovar-updater/0.1.1"}, {"X-Any", every_byte()}, {every_byte(), ""}, {"", "\r\n"}},
                  true,
                  false,
                  std::chrono::milliseconds(30000)};
  auto decoded = decode_request(encode_request(request));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->url, request.url);
  ASSERT_EQ(decoded->headers.size(), request.headers.size());
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    EXPECT_EQ(decoded->headers[i].name, request.headers[i].name);
    EXPECT_EQ(decoded->headers[i].value, request.headers[i].value);
  }
  EXPECT_TRUE(decoded->accept_invalid_certs);
  EXPECT_FALSE(decoded->accept_invalid_hostnames);
  EXPECT_EQ(decoded->idle_timeout, std::chrono::milliseconds(30000));

  ResponseHead head{404, {{"Content-Length", "12"}, {"X-Any", every_byte()}}};
  auto back = decode_head(encode_head(head));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 404);
  ASSERT_EQ(back->headers.size(), 2u);
  EXPECT_EQ(back->headers[1].value, every_byte());
}

// A payload cut anywhere, or with a byte too many, does not read.
TEST(FetchWire, PayloadsThatDoNotReadAreRefused) {
  // Every proper prefix of each encoding is tried, from the empty string up to one byte short.
  const std::string request = encode_request({"http://h/", {{"A", "b"}}, false, true, std::chrono::milliseconds(5)});
  const std::string head = encode_head({200, {{"A", "b"}}});
  for (std::size_t cut = 0; cut < request.size(); ++cut) EXPECT_FALSE(decode_request(request.substr(0, cut))) << cut;
  for (std::size_t cut = 0; cut < head.size(); ++cut) EXPECT_FALSE(decode_head(head.substr(0, cut))) << cut;
  EXPECT_FALSE(decode_request(request + "x"));
  EXPECT_FALSE(decode_head(head + "x"));
  std::string flags = request;
  // The first byte is checked as a whole: a value of 4 there is refused.
  flags[0] = 4;
  EXPECT_FALSE(decode_request(flags));
  // A header count far beyond the bytes that follow.
  std::string many = encode_head({200, {}});
  // Bytes 4 to 7, where this test puts the header count, become all ones. That is a count no
  // payload of this length can hold.
  many.replace(4, 4, "\xff\xff\xff\xff");
  EXPECT_FALSE(decode_head(many));
}

TEST(FetchWire, FrameHeaders) {
  auto parsed = parse_frame_header(frame_header(Kind::chunk, 65536));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, Kind::chunk);
  EXPECT_EQ(parsed->length, 65536u);
  EXPECT_TRUE(parse_frame_header(frame_header(Kind::error, max_payload)));
  EXPECT_FALSE(parse_frame_header(frame_header(Kind::head, max_payload + 1)));
  // A frame header is five bytes. An unknown kind letter fails, and four bytes are too short even
  // with a known kind.
  EXPECT_FALSE(parse_frame_header(std::string("Z\0\0\0\0", 5)));
  EXPECT_FALSE(parse_frame_header(std::string("C\0\0\0", 4)));
}

}  // namespace
}  // namespace kq::http::fetch_wire
