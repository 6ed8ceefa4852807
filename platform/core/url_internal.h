// Pieces of the URL parser shared by url.cpp and url_host.cpp: percent-encode sets and the host parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "percent_encoding.h"

namespace kq::url_detail {

// The URL standard's percent-encode sets.
inline constexpr PercentEncodeSet kC0ControlSet = percent_encode_set("");
inline constexpr PercentEncodeSet kFragmentSet = percent_encode_set(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = percent_encode_set(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuerySet = percent_encode_set(" \"#<>'");
inline constexpr PercentEncodeSet kPathSet = percent_encode_set(" \"#<>?`{}");
inline constexpr PercentEncodeSet kUserinfoSet = percent_encode_set(" \"#<>?`{}/:;=@[\\]^|");

// Decimal digits of v, for ports and IPv4 parts.
inline void append_decimal(std::string& out, unsigned v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

// The host parser. Appends the serialized host to `out` and answers true, or answers false (out may
// then hold a partial host that the caller drops). `opaque` is "not special". When IDNA refused the
// domain, `idna_refusal` says why.
bool parse_host(std::string& out, std::string_view input, bool opaque, std::string& idna_refusal);
// The failure text for a host that did not parse.
std::string host_error_message(const std::string& idna_refusal);

inline bool is_ascii_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_ascii_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
inline unsigned char ascii_lower(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}
inline int hex_value(unsigned char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace kq::url_detail
