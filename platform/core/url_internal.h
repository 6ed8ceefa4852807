// Pieces of the URL parser shared by url.cpp and url_host.cpp: percent-encode sets, UTF-8 and the
// host parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq::url_detail {

// A set of bytes that get percent-encoded. Bytes >= 0x80 are always in every set.
using EncodeSet = std::array<bool, 256>;

enum class SetKind { c0_control, fragment, query, special_query, path, userinfo };

constexpr EncodeSet make_set(SetKind kind) {
  EncodeSet s{};
  for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
  auto add = [&s](std::string_view chars) {
    for (char c : chars) s[static_cast<unsigned char>(c)] = true;
  };
  switch (kind) {
    case SetKind::c0_control:
      break;
    case SetKind::fragment:
      add(" \"<>`");
      break;
    case SetKind::query:
      add(" \"#<>");
      break;
    case SetKind::special_query:
      add(" \"#<>'");
      break;
    case SetKind::path:
      add(" \"#<>?`{}");
      break;
    case SetKind::userinfo:
      add(" \"#<>?`{}/:;=@[\\]^|");
      break;
  }
  return s;
}

inline constexpr EncodeSet kC0ControlSet = make_set(SetKind::c0_control);
inline constexpr EncodeSet kFragmentSet = make_set(SetKind::fragment);
inline constexpr EncodeSet kQuerySet = make_set(SetKind::query);
inline constexpr EncodeSet kSpecialQuerySet = make_set(SetKind::special_query);
inline constexpr EncodeSet kPathSet = make_set(SetKind::path);
inline constexpr EncodeSet kUserinfoSet = make_set(SetKind::userinfo);

// Length of the well-formed UTF-8 sequence at s[0] (1..4), or 0 when it is not well-formed; then
// `bad` is the length of the maximal ill-formed prefix that one U+FFFD replaces.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t& bad);

// Appends `in` UTF-8 percent-encoded with `set`; ill-formed UTF-8 becomes U+FFFD as a decoder would.
void append_encoded(std::string& out, std::string_view in, const EncodeSet& set);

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
// domain, `idna_error` gets ICU's UTS #46 error bits.
bool parse_host(std::string& out, std::string_view input, bool opaque, int& idna_error);
// The failure text for a host that did not parse.
std::string host_error_message(int idna_error);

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
