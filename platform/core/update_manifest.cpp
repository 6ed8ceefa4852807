/*
 * Reads the update endpoint's JSON into an UpdateManifest, checking each field's type and form,
 * and orders versions with build metadata as the last tie-break. from_json requires a version and
 * accepts optional notes and pub_date. It then takes either a platforms object whose every entry
 * carries a url and a signature, or top-level url and signature, which are both required when
 * platforms is absent. Every URL kept is the href of its parsed form. compare_versions applies
 * semantic precedence first, then compares build identifiers pair by pair.
 */
#include "update_manifest.h"

#include <algorithm>

#include "rfc3339.h"
#include "url.h"

namespace kq {
namespace {

using Json = nlohmann::json;

// An empty identifier does not count as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare by value, then by their original length: "10" beats "9" on trimmed
// length, and "007" beats "7" on full length. A numeric identifier ranks below an alphanumeric
// one, and two alphanumeric identifiers compare as bytes.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // The min handles an all-zero identifier. For "0" or "00", find_first_not_of gives npos, so
    // the trimmed form is empty and only the full lengths decide: "0" < "00".
    std::string_view at = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view bt = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (at.size() != bt.size()) return at.size() <=> bt.size();
    if (int c = at.compare(bt); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// For example, "vv1.0.0" is parsed as "1.0.0".
Result<SemVer> parse_version_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return SemVer::parse(text);
}

Result<UpdateManifest> UpdateManifest::from_json(const Json& json) {
  if (!json.is_object()) return make_error("invalid update manifest: expected a JSON object");
  UpdateManifest m;
  // A key that is missing or null yields an empty optional; any non-string value is an error.
  const auto optional_string = [&](std::string_view key) -> Result<std::optional<std::string>> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return make_error("invalid type for `" + std::string(key) + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  const auto url_value = [](const std::string& text, std::string_view key) -> Result<std::string> {
    auto url = Url::parse(text);
    if (!url) return make_error("invalid value for `" + std::string(key) + "`: " + url.error().message);
    return url->href();
  };

  KQ_TRY_ASSIGN(version, optional_string("version"));
  if (!version) return make_error("missing field `version`");
  // The length limit applies to the raw text, leading 'v' characters included, before any parsing.
  if (version->size() > max_version_bytes) {
    return make_error("invalid value for `version`: invalid version: longer than " +
                      std::to_string(max_version_bytes) + " bytes");
  }
  auto parsed = parse_version_lenient(*version);
  if (!parsed) return make_error("invalid value for `version`: " + parsed.error().message);
  m.version = std::move(parsed).value();

  KQ_TRY_ASSIGN(notes, optional_string("notes"));
  m.notes = std::move(notes);

  KQ_TRY_ASSIGN(date, optional_string("pub_date"));
  if (date) {
    if (auto ok = check_rfc3339(*date); !ok) return make_error("invalid value for `pub_date`: " + ok.error().message);
    m.pub_date = std::move(date);
  }

  // A null platforms value is treated the same as a missing one.
  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return make_error("invalid type for `platforms`: expected an object");
    m.has_platforms = true;
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return make_error("invalid type for platform `" + key + "`: expected an object");
      auto u = entry.find("url");
      auto s = entry.find("signature");
      if (u == entry.end()) return make_error("missing field `url` for platform `" + key + "`");
      if (!u->is_string()) return make_error("invalid type for `url` of platform `" + key + "`: expected a string");
      if (s == entry.end()) return make_error("missing field `signature` for platform `" + key + "`");
      if (!s->is_string()) {
        return make_error("invalid type for `signature` of platform `" + key + "`: expected a string");
      }
      // Each platform's url must parse, and its normalized href is what gets stored.
      KQ_TRY_ASSIGN(href, url_value(u->get<std::string>(), "url"));
      m.platforms[key] = ReleaseManifestPlatform{std::move(href), s->get<std::string>()};
    }
  }

  KQ_TRY_ASSIGN(url, optional_string("url"));
  KQ_TRY_ASSIGN(signature, optional_string("signature"));
  // A top-level url is parsed and normalized even when platforms exist.
  if (url) {
    KQ_TRY_ASSIGN(href, url_value(*url, "url"));
    m.url = std::move(href);
  }
  m.signature = std::move(signature);
  // Without platforms, both top-level url and signature are required.
  if (!m.has_platforms) {
    if (!m.url) return make_error("the `url` field was not set on the updater response");
    if (!m.signature) return make_error("the `signature` field was not set on the updater response");
  }
  return m;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // A version without build metadata orders first: "1.0.0" < "1.0.0+1".
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  std::size_t n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_build_identifier(a.build[i], b.build[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the shorter list is less: "1.0.0+a" < "1.0.0+a.b".
  return a.build.size() <=> b.build.size();
}

}  // namespace kq
