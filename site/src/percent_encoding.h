// Percent-encoding with the set of bytes to escape chosen by the caller.
#pragma once

#include <string>
#include <string_view>

namespace kq::site {

// Every byte for which `escape(byte)` is true becomes "%XX" (upper-case hex); the rest stay as they are.
template <class Escape>
std::string percent_encode(std::string_view text, Escape escape) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kq::site
