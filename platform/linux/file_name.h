// Names that become files in the user's folders.
#pragma once

#include <string_view>

namespace kq::linux_os {

// One plain file-name part: letters, digits, ".", "_" and "-", not starting with a dot.
inline bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kq::linux_os
