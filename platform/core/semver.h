// Semantic versions (https://semver.org/ 2.0.0): parsing, canonical text and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kq {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  // Strict: "1.2.3", "1.2.3-beta.1+sha.5"; no leading "v", no leading zeros in numbers.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence after the standard: build metadata does not count; a pre-release ranks below its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kq
