// Percent-encoding and UTF-8 checks for the URL parser.
#include "url_internal.h"

namespace kq::url_detail {

// Returns the length of the well-formed sequence at s, or 0 when it is ill-formed. bad then holds
// the length of the maximal subpart: 1 for a bad lead byte, and one more for each continuation
// byte accepted. The first continuation's range is narrowed after E0, ED, F0 and F4 to refuse
// overlong forms, surrogates and values above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t& bad) {
  const unsigned char c = s[0];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return 0;
    const unsigned char d = s[i];
    if (d < lo || d > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = i + 1;
  }
  return len;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

inline void append_byte_encoded(std::string& out, unsigned char c) {
  const char buf[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(buf, 3);
}
}  // namespace

// Copies each run of bytes that the set leaves alone with one append. A marked ASCII byte becomes
// %XX in upper-case hex, a marked lead byte has its whole sequence encoded byte by byte, and an
// ill-formed subpart becomes the encoded U+FFFD.
void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && !set[s[run]]) ++run;
    if (run > i) {
      out.append(in.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      append_byte_encoded(out, c);
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t len = utf8_sequence(s + i, n - i, bad);
    if (len == 0) {
      out.append("%EF%BF%BD");
      i += bad;
      continue;
    }
    for (std::size_t k = 0; k < len; ++k) append_byte_encoded(out, s[i + k]);
    i += len;
  }
}

}  // namespace kq::url_detail
