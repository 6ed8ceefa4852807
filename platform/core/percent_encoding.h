// Percent-encoding of UTF-8 text with a set of bytes chosen by the caller.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kq {

// The bytes that get percent-encoded. Bytes >= 0x80 are in every set.
using PercentEncodeSet = std::array<bool, 256>;

// C0 controls, DEL and everything above, plus the ASCII characters of `also`.
constexpr PercentEncodeSet percent_encode_set(std::string_view also) {
  PercentEncodeSet set{};
  for (int c = 0; c < 256; ++c) set[c] = c < 0x20 || c > 0x7E;
  for (char c : also) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Appends `text` with the bytes of `set` as "%XX" (upper-case hex); ill-formed UTF-8 becomes the
// encoded U+FFFD, as a decoder would read it.
void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set);
std::string percent_encode(std::string_view text, const PercentEncodeSet& set);

}  // namespace kq
