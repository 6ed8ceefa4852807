// The message a second launch hands to the running instance: its working directory and arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// dwData of the current form (NUL-separated) and of the older one ("|"-separated, ends at a NUL).
inline constexpr std::uint32_t copy_data_handoff_id = 1543;
inline constexpr std::uint32_t copy_data_legacy_id = 1542;

struct CopyDataMessage {
  std::uint32_t dw_data = copy_data_handoff_id;
  std::string data;

  friend bool operator==(const CopyDataMessage&, const CopyDataMessage&) = default;
};

struct HandedOverCommandLine {
  std::string working_dir;
  std::vector<std::string> args;  // program path first

  friend bool operator==(const HandedOverCommandLine&, const HandedOverCommandLine&) = default;
};

// Working directory, then one NUL and the argument for each argument; no trailing NUL. Invalid UTF-8
// becomes U+FFFD; a NUL inside a piece ends that piece (it could not have come from a command line).
CopyDataMessage encode_copy_data(std::string_view working_dir, const std::vector<std::string>& args);

// Empty for a dwData other than the two forms (the receiver answers and ignores it).
std::optional<HandedOverCommandLine> decode_copy_data(std::uint32_t dw_data, std::string_view data);

}  // namespace kq
