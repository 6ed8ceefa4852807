/*
 * Parses strict semantic version text into numeric core fields and pre-release and build
 * identifier lists, prints it back, and ranks two versions. Parsing cuts off the build suffix,
 * then the pre-release suffix, then splits the core at its dots; ranking compares the core
 * numbers, then the pre-release identifiers one by one.
 */
#include "semver.h"

#include <charconv>

namespace kq {
namespace {

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty string counts as not numeric, so an empty version part fails as invalid.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Accepts only canonical decimal: "0" passes and "01" fails. from_chars reports a value above the
// largest 64-bit unsigned as out of range, which becomes the too-large error.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return make_error("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return make_error("leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return make_error(std::string(what) + " version number is too large");
  }
  return value;
}

// Splits at every dot and checks each piece; a leading, trailing or doubled dot yields an empty
// piece and fails. Leading zeros are rejected only when numeric_rules is set, so build metadata
// such as "001" passes.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rules, std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return make_error("empty identifier in " + std::string(what));
    for (char c : id) {
      if (!is_alnum_or_hyphen(c)) return make_error("invalid character in " + std::string(what));
    }
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return make_error("leading zero in numeric " + std::string(what) + " identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a);
  bool b_num = all_digits(b);
  if (a_num && b_num) {
    // For example, "9" against "10" is length 1 against 2, which gives less.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so length orders
    return a.compare(b) <=> 0;
  }
  // A numeric identifier always ranks below an alphanumeric one; two alphanumeric ones compare
  // byte by byte.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return make_error("empty version text");
  SemVer v;
  std::string_view core = text;
  // The build suffix is cut off first, so a hyphen inside it, as in "1.2.3+build-7", is not taken
  // for a pre-release.
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    KQ_TRY_ASSIGN(build, parse_identifiers(core.substr(plus + 1), false, "build metadata"));
    v.build = std::move(build);
    core = core.substr(0, plus);
  }
  // The first hyphen of the remainder starts the pre-release, and later hyphens stay inside it:
  // "1.2.3-rc-1" gives the single identifier "rc-1".
  std::size_t hyphen = core.find('-');
  if (hyphen != std::string_view::npos) {
    KQ_TRY_ASSIGN(pre, parse_identifiers(core.substr(hyphen + 1), true, "pre-release"));
    v.pre_release = std::move(pre);
    core = core.substr(0, hyphen);
  }
  std::size_t dot1 = core.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos) {
    return make_error("expected major.minor.patch");
  }
  KQ_TRY_ASSIGN(major, parse_number(core.substr(0, dot1), "major"));
  KQ_TRY_ASSIGN(minor, parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  KQ_TRY_ASSIGN(patch, parse_number(core.substr(dot2 + 1), "patch"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any pre-release with the same core: 1.0.0-rc.1 is less than 1.0.0.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is less than
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kq
