// ASCII case folding for protocol text (header names, schemes, hosts, hex digits, file suffixes).
#pragma once

#include <string>

namespace kq::site {

// Only A-Z change: the text's other bytes, UTF-8 included, stay as they are.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace kq::site
