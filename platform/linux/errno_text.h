// How a failed Linux call reads: what was tried, then the system's text for the errno value.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace kq::linux_os {

inline std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace kq::linux_os
