// The manifest the update endpoint answers with, and the version rule that reads it.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"
#include "semver.h"

namespace kq {

struct ReleaseManifestPlatform {
  std::string url;
  std::string signature;
};

// A version text longer than this is refused: no real release needs more, the prompt shows it, and
// the installer's folder and file are named after it (each name well under the systems' 255).
inline constexpr std::size_t max_version_bytes = 128;

struct UpdateManifest {
  SemVer version;  // any leading "v" removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleaseManifestPlatform> platforms;
  bool has_platforms = false;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  static Result<UpdateManifest> from_json(const nlohmann::json& value);
};

// Semantic-version precedence with build metadata as the final tie-break.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// Reads a version, ignoring leading "v" characters.
Result<SemVer> parse_version_lenient(std::string_view text);

}  // namespace kq
