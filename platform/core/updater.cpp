#include "updater.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "minisign.h"
#include "url.h"

namespace kq {
namespace {

using Json = nlohmann::json;

constexpr std::string_view user_agent = "kestovar-updater/1.0";

// A member by its camelCase name or its kebab-case form.
const Json* member(const Json& object, std::string_view camel) {
  if (auto it = object.find(camel); it != object.end()) return &*it;
  std::string kebab;
  for (char ch : camel) {
    if (ch >= 'A' && ch <= 'Z') {
      kebab += '-';
      kebab += static_cast<char>(ch + 32);
    } else {
      kebab += ch;
    }
  }
  if (auto it = object.find(kebab); it != object.end()) return &*it;
  return nullptr;
}

Result<bool> read_flag(const Json& object, std::string_view camel) {
  const Json* v = member(object, camel);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return make_error("invalid type for `" + std::string(camel) + "`: expected a boolean");
  return v->get<bool>();
}

Result<std::vector<std::string>> read_strings(const Json& value, std::string_view name) {
  if (!value.is_array()) return make_error("invalid type for `" + std::string(name) + "`: expected a list of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return make_error("invalid type for `" + std::string(name) + "`: expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool has_header(const http::Headers& headers, std::string_view name) { return http::find_header(headers, name); }

// Hosts as the URL parser serializes them: IPv4 in dotted decimal, IPv6 in brackets.
bool is_loopback_host(std::string_view host) {
  bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host.ends_with(".localhost") || (ipv4 && host.starts_with("127.")) || host == "[::1]";
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    std::string_view at = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view bt = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (at.size() != bt.size()) return at.size() <=> bt.size();
    if (int c = at.compare(bt); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string percent_encode_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch > 0x7E || ch == '+') {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

Error system_error_text(const std::error_code& ec) { return make_error(os_error_text(ec.message(), ec.value())); }

std::string random_suffix() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (sodium_init() < 0) std::abort();
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
  return out;
}

// A new folder only this user can enter.
Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& base, const std::string& prefix) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / (prefix + random_suffix());
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        fs::remove(dir);
        return system_error_text(ec);
      }
      return dir;
    }
    if (ec) return system_error_text(ec);
  }
  return system_error_text(std::make_error_code(std::errc::file_exists));
}

Result<void> write_file(const std::filesystem::path& path, const DownloadBuffer& data) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return system_error_text(std::error_code(errno ? errno : EIO, std::generic_category()));
  bool ok = true;
  data.for_each_block([&](std::span<const std::uint8_t> block) {
    if (ok && !out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
      ok = false;
    }
  });
  errno = 0;
  if (ok) out.close();
  if (!ok || out.fail()) return system_error_text(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return system_error_text(ec);
  return {};
}

http::ClientOptions client_options(const UpdaterConfig& c, std::uint64_t max_body_bytes) {
  http::ClientOptions options;
  options.accept_invalid_certs = c.settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = c.settings.dangerous_accept_invalid_hostnames;
  options.limits.max_body_bytes = max_body_bytes;
  options.limits.idle_timeout = c.env.limits.idle_timeout;
  return options;
}

void default_exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

// ---- settings and manifest -------------------------------------------------------------------

Result<UpdaterSettings> UpdaterSettings::from_json(const Json& json) {
  if (!json.is_object()) return make_error("invalid updater settings: expected an object");
  UpdaterSettings s;
  if (const Json* e = member(json, "endpoints"); e && !e->is_null()) {
    auto list = read_strings(*e, "endpoints");
    if (!list) return list.error();
    for (const auto& text : *list) {
      auto url = Url::parse(text);
      if (!url) return make_error("invalid updater endpoint `" + text + "`: " + url.error().message);
      s.endpoints.push_back(url->href());
    }
  }
  const Json* pubkey = member(json, "pubkey");
  if (!pubkey) return make_error("missing field `pubkey`");
  if (!pubkey->is_string()) return make_error("invalid type for `pubkey`: expected a string");
  s.pubkey = pubkey->get<std::string>();

  if (const Json* w = member(json, "windows"); w && !w->is_null()) {
    if (!w->is_object()) return make_error("invalid type for `windows`: expected an object");
    if (const Json* mode = member(*w, "installMode"); mode && !mode->is_null()) {
      if (!mode->is_string()) return make_error("invalid type for `installMode`: expected a string");
      auto parsed = parse_install_mode(mode->get<std::string>());
      if (!parsed) {
        return make_error("unknown install mode `" + mode->get<std::string>() +
                          "`, expected one of `basicUi`, `quiet`, `passive`");
      }
      s.install_mode = *parsed;
    }
    if (const Json* args = member(*w, "installerArgs"); args && !args->is_null()) {
      auto list = read_strings(*args, "installerArgs");
      if (!list) return list.error();
      s.installer_args = std::move(list).value();
    }
  }

  struct Flag {
    std::string_view key;
    bool UpdaterSettings::*field;
  };
  static constexpr Flag flags[] = {
      {"dangerousInsecureTransportProtocol", &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", &UpdaterSettings::allow_downgrades},
  };
  for (const auto& flag : flags) {
    auto value = read_flag(json, flag.key);
    if (!value) return value.error();
    s.*flag.field = *value;
  }
  return s;
}

Result<SemVer> parse_version_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return SemVer::parse(text);
}

Result<void> check_rfc3339(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n, const char* what) -> Result<int> {
    if (i + n > t.size()) return make_error(std::string("the ") + what + " is missing");
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return make_error(std::string("the ") + what + " is not a number");
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  const auto expect = [&](std::string_view chars, const char* what) -> Result<void> {
    if (i >= t.size() || chars.find(t[i]) == std::string_view::npos) {
      return make_error(std::string("expected ") + what + " at offset " + std::to_string(i));
    }
    ++i;
    return {};
  };
  const auto range = [](int v, int lo, int hi, const char* what) -> Result<void> {
    if (v < lo || v > hi) return make_error(std::string("the ") + what + " is out of range");
    return {};
  };
  KQ_TRY_ASSIGN(year, digits(4, "year"));
  KQ_TRY(expect("-", "'-'"));
  KQ_TRY_ASSIGN(month, digits(2, "month"));
  KQ_TRY(range(month, 1, 12, "month"));
  KQ_TRY(expect("-", "'-'"));
  KQ_TRY_ASSIGN(day, digits(2, "day"));
  static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
  KQ_TRY(range(day, 1, max_day, "day"));
  KQ_TRY(expect("Tt", "'T'"));
  KQ_TRY_ASSIGN(hour, digits(2, "hour"));
  KQ_TRY(range(hour, 0, 23, "hour"));
  KQ_TRY(expect(":", "':'"));
  KQ_TRY_ASSIGN(minute, digits(2, "minute"));
  KQ_TRY(range(minute, 0, 59, "minute"));
  KQ_TRY(expect(":", "':'"));
  KQ_TRY_ASSIGN(second, digits(2, "second"));
  KQ_TRY(range(second, 0, 60, "second"));
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return make_error("the fraction of a second is missing");
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else {
    KQ_TRY(expect("+-", "a UTC offset"));
    KQ_TRY_ASSIGN(offset_hour, digits(2, "offset hour"));
    KQ_TRY(range(offset_hour, 0, 23, "offset hour"));
    KQ_TRY(expect(":", "':'"));
    KQ_TRY_ASSIGN(offset_minute, digits(2, "offset minute"));
    KQ_TRY(range(offset_minute, 0, 59, "offset minute"));
  }
  if (i != t.size()) return make_error("unexpected trailing characters");
  return {};
}

Result<UpdateManifest> UpdateManifest::from_json(const Json& json) {
  if (!json.is_object()) return make_error("invalid update manifest: expected a JSON object");
  UpdateManifest m;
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

  auto version = optional_string("version");
  if (!version) return version.error();
  if (!*version) return make_error("missing field `version`");
  auto parsed = parse_version_lenient(**version);
  if (!parsed) return make_error("invalid value for `version`: " + parsed.error().message);
  m.version = std::move(parsed).value();

  auto notes = optional_string("notes");
  if (!notes) return notes.error();
  m.notes = std::move(notes).value();

  auto date = optional_string("pub_date");
  if (!date) return date.error();
  if (*date) {
    if (auto ok = check_rfc3339(**date); !ok) return make_error("invalid value for `pub_date`: " + ok.error().message);
    m.pub_date = std::move(date).value();
  }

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
      auto href = url_value(u->get<std::string>(), "url");
      if (!href) return href.error();
      m.platforms[key] = ReleaseManifestPlatform{std::move(href).value(), s->get<std::string>()};
    }
  }

  auto url = optional_string("url");
  if (!url) return url.error();
  auto signature = optional_string("signature");
  if (!signature) return signature.error();
  if (*url) {
    auto href = url_value(**url, "url");
    if (!href) return href.error();
    m.url = std::move(href).value();
  }
  m.signature = std::move(signature).value();
  if (!m.has_platforms) {
    if (!m.url) return make_error("the `url` field was not set on the updater response");
    if (!m.signature) return make_error("the `signature` field was not set on the updater response");
  }
  return m;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  std::size_t n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_build_identifier(a.build[i], b.build[i]); c != 0) return c;
  }
  return a.build.size() <=> b.build.size();
}

std::string fill_endpoint_template(std::string_view url, std::string_view current_version, const UpdateTarget& target) {
  std::string out(url);
  std::string version = percent_encode_version(current_version);
  std::string kind = target.package_kind.value_or("unknown");
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", version}, {"target", target.target}, {"arch", target.arch}, {"bundle_type", kind}};
  for (const auto& [name, value] : values) replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(out, "{{" + std::string(name) + "}}", value);
  return out;
}

std::string clip_release_notes(std::string_view notes, std::size_t max_bytes, std::size_t max_lines) {
  std::size_t end = 0, lines = 1;
  while (end < notes.size() && end < max_bytes) {
    if (notes[end] == '\n' && ++lines > max_lines) break;
    ++end;
  }
  if (end == notes.size()) return std::string(notes);
  // Back to the start of the UTF-8 sequence the cut falls into.
  while (end > 0 && (static_cast<unsigned char>(notes[end]) & 0xC0) == 0x80) --end;
  return std::string(notes.substr(0, end)) + "\u2026";
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  std::vector<std::string> keys;
  std::string base = target.target + "-" + target.arch;
  if (target.package_kind) keys.push_back(base + "-" + *target.package_kind);
  keys.push_back(base);
  return keys;
}

// ---- making the updater and checking -----------------------------------------------------------

Result<Updater> make_updater(const Json& settings, UpdaterEnvironment env) {
  auto parsed = UpdaterSettings::from_json(settings);
  if (!parsed) return parsed.error();
  UpdaterSettings s = std::move(parsed).value();
  if (s.endpoints.empty()) return make_error("Updater does not have any endpoints set.");
  if (!s.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : s.endpoints) {
      auto url = Url::parse(endpoint);
      auto host = url ? url->host() : std::nullopt;
      if (url && url->scheme() != "https" && !(host && is_loopback_host(*host))) {
        return make_error("the updater endpoint `" + endpoint +
                          "` does not use https; set `dangerousInsecureTransportProtocol` to allow it");
      }
    }
  }
  if (env.executable.empty()) return make_error("could not find the program's own path");
  if (!env.executable.has_parent_path()) return make_error("could not find the folder of the program");
  auto running = SemVer::parse(env.running_version);
  if (!running) return make_error("invalid running version: " + running.error().message);

  auto config = std::make_shared<UpdaterConfig>();
  config->headers = env.headers;
  if (!has_header(config->headers, "User-Agent")) config->headers.push_back({"User-Agent", std::string(user_agent)});
  if (!env.exit_process) env.exit_process = default_exit_process;
  config->settings = std::move(s);
  config->env = std::move(env);
  config->running_version = std::move(running).value();
  return Updater(std::move(config));
}

Result<std::optional<UpdateOffer>> Updater::check_update() const {
  const UpdaterConfig& c = *config_;
  http::Headers headers = c.headers;
  if (!has_header(headers, "Accept")) headers.push_back({"Accept", "application/json"});
  http::ClientOptions options = client_options(c, c.env.limits.max_manifest_bytes);

  std::optional<Error> remembered;
  std::optional<UpdateManifest> manifest;
  for (const auto& endpoint : c.settings.endpoints) {
    std::string filled = fill_endpoint_template(endpoint, c.env.running_version, c.env.target);
    auto url = Url::parse(filled);
    if (!url) return url.error();

    std::string body;
    bool got_head = false;
    auto head = http::get(
        url->href(), headers, options,
        [&](const http::ResponseHead& h) {
          got_head = true;
          return is_success(h.status) && h.status != 204 ? http::BodyAction::read : http::BodyAction::stop;
        },
        [&](std::span<const char> chunk) { body.append(chunk.data(), chunk.size()); });
    if (!head) {
      if (got_head) return head.error();  // a 2xx whose body could not be read ends the check
      remembered = head.error();
      continue;
    }
    if (!is_success(head->status)) continue;
    if (head->status == 204) return std::optional<UpdateOffer>();

    Json json;
    try {
      json = Json::parse(body);
    } catch (const Json::exception& e) {
      return make_error(std::string("error decoding response body: ") + e.what());
    }
    auto read = UpdateManifest::from_json(json);
    if (!read) {
      remembered = read.error();
      continue;
    }
    manifest = std::move(read).value();
    remembered.reset();
    break;
  }
  if (!manifest) {
    if (remembered) return *remembered;
    return make_error("Could not fetch a valid release JSON from the remote");
  }

  auto order = compare_versions(manifest->version, c.running_version);
  bool newer = c.settings.allow_downgrades ? order != 0 : order > 0;
  if (!newer) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  if (manifest->has_platforms) {
    auto keys = platform_keys(c.env.target);
    const ReleaseManifestPlatform* entry = nullptr;
    for (const auto& key : keys) {
      if (auto it = manifest->platforms.find(key); it != manifest->platforms.end()) {
        entry = &it->second;
        break;
      }
    }
    if (!entry) {
      std::string names;
      for (std::size_t i = 0; i < keys.size(); ++i) names += (i ? " or `" : "`") + keys[i] + "`";
      return make_error("the update manifest has no entry for the platform " + names + " in `platforms`");
    }
    offer.download_url = entry->url;
    offer.signature = entry->signature;
  } else {
    offer.download_url = *manifest->url;
    offer.signature = *manifest->signature;
  }
  offer.version = manifest->version.to_string();
  if (manifest->notes) {
    offer.notes = clip_release_notes(*manifest->notes, c.env.limits.max_notes_bytes, c.env.limits.max_notes_lines);
  }
  offer.pub_date = manifest->pub_date;
  offer.config = config_;
  return std::optional<UpdateOffer>(std::move(offer));
}

// ---- download, signature, hand-off ---------------------------------------------------------------

void DownloadBuffer::append(std::span<const char> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == block_size) {
      blocks_.emplace_back();
      blocks_.back().reserve(block_size);
    }
    auto& block = blocks_.back();
    std::size_t n = std::min(block_size - block.size(), data.size());
    block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(data.data()),
                 reinterpret_cast<const std::uint8_t*>(data.data()) + n);
    data = data.subspan(n);
    size_ += n;
  }
}

std::vector<std::uint8_t> DownloadBuffer::head(std::size_t n) const {
  std::vector<std::uint8_t> out;
  for (const auto& b : blocks_) {
    if (out.size() >= n) break;
    std::size_t take = std::min(n - out.size(), b.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

std::string download_status_text(long status) {
  auto reason = http::reason_phrase(status);
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(reason ? *reason : "<unknown status code>") + "`";
}

Result<DownloadBuffer> download_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                                       const DownloadFinished& on_finished) {
  const UpdaterConfig& c = *offer.config;
  http::Headers headers = c.headers;
  if (!has_header(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});
  http::ClientOptions options = client_options(c, c.env.limits.max_download_bytes);

  DownloadBuffer buffer;
  std::optional<std::uint64_t> total;
  auto head = http::get(
      offer.download_url, headers, options,
      [&](const http::ResponseHead& h) {
        if (!is_success(h.status)) return http::BodyAction::stop;
        if (const std::string* length = http::find_header(h.headers, "Content-Length")) {
          total = http::parse_content_length(*length);
        }
        return http::BodyAction::read;
      },
      [&](std::span<const char> chunk) {
        buffer.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
      });
  if (!head) return head.error();
  if (!is_success(head->status)) return make_error(download_status_text(head->status));
  if (on_finished) on_finished();
  return buffer;
}

Result<void> verify_update_signature(const DownloadBuffer& data, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version) {
  auto key = MinisignPublicKey::from_base64(pubkey_base64);
  if (!key) return key.error();
  auto text = decode_base64(signature_base64);
  if (!text || !is_utf8(*text)) {
    return make_error("The signature " + std::string(signature_base64) +
                      " could not be decoded: it must be a valid Base64 string, and it must be the contents of "
                      "the \".sig\" file produced by the bundler, as a string.");
  }
  auto signature = MinisignSignature::from_file_text(*text);
  if (!signature) return signature.error();
  auto verifier = MinisignVerifier::start(*key, *signature);
  if (!verifier) return verifier.error();
  data.for_each_block([&](std::span<const std::uint8_t> block) { verifier->update(block); });
  if (auto ok = verifier->finish(); !ok) return ok;

  // The trusted comment may pin the version the file was signed for.
  std::optional<std::string> signed_version;
  std::string_view comment = signature->trusted_comment;
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view value = field.substr(8);
      while (!value.empty() && value.front() == 'v') value.remove_prefix(1);
      signed_version = std::string(value);
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    if (require_signed_version) {
      return make_error("The update signature does not name the version it was signed for, but a signed version is "
                        "required.");
    }
    return {};
  }
  auto a = SemVer::parse(*signed_version);
  auto b = SemVer::parse(manifest_version);
  bool same = (a && b) ? a.value() == b.value() : *signed_version == manifest_version;
  if (!same) {
    return make_error("The update was signed for version " + *signed_version +
                      " but the update endpoint announced version " + manifest_version +
                      ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

Result<void> install_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                            const DownloadFinished& on_finished) {
  namespace fs = std::filesystem;
  const UpdaterConfig& c = *offer.config;
  auto data = download_update(offer, on_chunk, on_finished);
  if (!data) return data.error();
  if (auto ok = verify_update_signature(*data, c.settings.pubkey, offer.signature, offer.version,
                                        c.settings.require_signed_version);
      !ok) {
    return ok;
  }
  auto head = data->head(8);
  auto kind = detect_installer_kind(head, c.env.host);
  if (!kind) return kind.error();

  std::error_code ec;
  fs::path base = c.env.temp_dir.empty() ? fs::temp_directory_path(ec) : c.env.temp_dir;
  if (ec) return system_error_text(ec);
  auto folder = create_installer_folder(base, installer_folder_prefix(c.env.app_name, offer.version));
  if (!folder) return folder.error();
  fs::path file = *folder / installer_file_name(c.env.app_name, offer.version, *kind);
  const auto clean_up = [&] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  };
  if (auto ok = write_file(file, *data); !ok) {
    clean_up();
    return ok;
  }
  data = DownloadBuffer();  // the bytes are on disk now

  if (c.env.exit_hook) c.env.exit_hook();

  InstallerCommandInput input;
  input.kind = *kind;
  input.installer = file;
  input.mode = c.settings.install_mode;
  input.installer_args = c.settings.installer_args;
  if (c.env.args.size() > 1) input.program_args.assign(c.env.args.begin() + 1, c.env.args.end());
  input.relaunch = true;
  input.system_root = c.env.system_root;
  if (!input.system_root) {
    if (const char* root = std::getenv("SYSTEMROOT")) input.system_root = root;
  }
  InstallerCommand command = build_installer_command(input);

  Result<void> started = c.env.launcher ? c.env.launcher->start(command)
                                        : Result<void>(make_error("no installer launcher is available"));
  if (!started) {
    clean_up();
    return started;
  }
  c.env.exit_process(0);
  return {};
}

}  // namespace kq
