/*
 * Copies runs of bytes outside the set as they are. For each byte in the set, it percent-encodes
 * the whole UTF-8 sequence starting there, or emits one encoded U+FFFD for an ill-formed sequence,
 * so the output stays valid when decoded.
 */
#include "percent_encoding.h"

#include "utf8.h"

namespace kq {

namespace {

void append_byte_encoded(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // High nibble, then low: 0xC3 gives "%C3".
  const char encoded[3] = {'%', hex[c >> 4], hex[c & 15]};
  out.append(encoded, 3);
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set) {
  while (!text.empty()) {
    std::size_t plain = 0;
    while (plain < text.size() && !set[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    Utf8Sequence sequence = next_utf8_sequence(text);
    if (sequence.well_formed) {
      for (std::size_t i = 0; i < sequence.length; ++i) append_byte_encoded(out, static_cast<unsigned char>(text[i]));
    } else {
      out += "%EF%BF%BD";
    }
    text.remove_prefix(sequence.length);
  }
}

std::string percent_encode(std::string_view text, const PercentEncodeSet& set) {
  std::string out;
  append_percent_encoded(out, text, set);
  return out;
}

}  // namespace kq
