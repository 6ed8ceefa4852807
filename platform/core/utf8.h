// UTF-8 read as the Unicode standard reads it: shortest forms only, no surrogates, nothing above
// U+10FFFF. An ill-formed sequence is read as its maximal subpart, which one U+FFFD stands for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kq {

struct Utf8Sequence {
  std::size_t length = 0;  // bytes taken: the whole sequence, or the maximal subpart of an ill-formed one
  bool well_formed = false;
};

// The sequence that starts `bytes`, which must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// Each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// UTF-16 code units of the text as decoded (a U+FFFD for each ill-formed subpart).
std::size_t utf16_length(std::string_view bytes);

}  // namespace kq
