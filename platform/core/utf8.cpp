/*
 * Reads UTF-8 one sequence at a time. next_utf8_sequence checks the lead byte, then checks each
 * continuation byte against a range that is narrowed only for the first continuation. The three
 * walkers below all advance by the length it returns. That length is at least 1 in every case, so
 * each loop ends, and an ill-formed run is consumed as one maximal subpart.
 */
#include "utf8.h"

namespace kq {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lower = 0xA0;  // no overlong forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  // The sequence is cut short at the first byte that cannot continue it; that byte starts afresh.
  for (std::size_t i = 1; i < length; ++i) {
    // A truncated or broken sequence reports the bytes accepted so far: E2 82 followed by 'A'
    // gives length 2, and 'A' is read afresh next.
    if (i >= bytes.size()) return {i, false};
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < lower || next > upper) return {i, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {length, true};
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Sequence sequence = next_utf8_sequence(bytes);
    if (!sequence.well_formed) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Sequence sequence = next_utf8_sequence(bytes);
    if (sequence.well_formed) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      // One U+FFFD stands for the whole ill-formed subpart, not for each of its bytes.
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

std::size_t utf16_length(std::string_view bytes) {
  std::size_t units = 0;
  while (!bytes.empty()) {
    Utf8Sequence sequence = next_utf8_sequence(bytes);
    units += sequence.well_formed && sequence.length == 4 ? 2 : 1;  // a surrogate pair above U+FFFF
    bytes.remove_prefix(sequence.length);
  }
  return units;
}

}  // namespace kq
