/*
 * Builds an Updater from settings and checks its endpoints for a newer release. make_updater
 * validates the settings and the environment, and refuses non-https endpoints other than loopback
 * hosts unless the insecure flag is set. It stores everything in one shared UpdaterConfig, with a
 * default User-Agent and exit function filled in. check_update tries the endpoints in order after
 * filling their placeholders, and takes the first manifest that parses. It then compares that
 * manifest's version with the running one and builds an UpdateOffer that points back at the same
 * config. client_options turns the settings and limits into per-request HTTP options for both the
 * manifest and the download.
 */
#include "updater.h"

#include <cstdio>
#include <cstdlib>

#include "percent_encoding.h"
#include "update_manifest.h"
#include "url.h"

namespace kq {
namespace {

using Json = nlohmann::json;

constexpr std::string_view user_agent = "kestovar-updater/1.0";

// Hosts as the URL parser serializes them: IPv4 in dotted decimal, IPv6 in brackets.
bool is_loopback_host(std::string_view host) {
  bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host.ends_with(".localhost") || (ipv4 && host.starts_with("127.")) || host == "[::1]";
}


void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not scanned
  // again. For example, replacing "a" with "aa" in "a" ends at "aa".
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void default_exit_process(int code) {
  // std::_Exit skips destructors and atexit handlers, so the stdio buffers are flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

http::ClientOptions UpdaterConfig::client_options(std::uint64_t max_body_bytes, std::chrono::milliseconds deadline,
                                                  std::uint64_t min_bytes_per_second) const {
  http::ClientOptions options;
  options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  options.limits.max_body_bytes = max_body_bytes;
  options.limits.idle_timeout = env.limits.idle_timeout;
  options.limits.deadline = deadline;
  options.limits.min_bytes_per_second = min_bytes_per_second;
  return options;
}

std::string fill_endpoint_template(std::string_view url, std::string_view current_version, const UpdateTarget& target) {
  std::string out(url);
  // Only the version is percent-encoded, using the set built from "+"; the target and arch are
  // inserted as given.
  std::string version = percent_encode(current_version, percent_encode_set("+"));
  // A missing package kind is filled in as "unknown".
  std::string kind = target.package_kind.value_or("unknown");
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", version}, {"target", target.target}, {"arch", target.arch}, {"bundle_type", kind}};
  for (const auto& [name, value] : values) replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(out, "{{" + std::string(name) + "}}", value);
  return out;
}

std::string clip_dialog_text(std::string_view text, std::size_t max_bytes, std::size_t max_lines) {
  // Counts bytes up to max_bytes and stops at the newline that would begin line max_lines + 1. For
  // "a\nb\nc" with two lines allowed, the second newline stops it at 3, giving "a\nb…".
  std::size_t end = 0, lines = 1;
  while (end < text.size() && end < max_bytes) {
    if (text[end] == '\n' && ++lines > max_lines) break;
    ++end;
  }
  if (end == text.size()) return std::string(text);
  // Back to the start of the UTF-8 sequence the cut falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  std::vector<std::string> keys;
  std::string base = target.target + "-" + target.arch;
  // The most specific key comes first. For example, linux, x86_64 and deb give "linux-x86_64-deb",
  // then "linux-x86_64".
  if (target.package_kind) keys.push_back(base + "-" + *target.package_kind);
  keys.push_back(base);
  return keys;
}

Result<Updater> make_updater(const Json& settings, UpdaterEnvironment env) {
  KQ_TRY_ASSIGN(parsed, UpdaterSettings::from_json(settings));
  UpdaterSettings s = std::move(parsed);
  if (s.endpoints.empty()) return make_error("Updater does not have any endpoints set.");
  if (!s.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : s.endpoints) {
      // An endpoint that fails to parse is not refused here; check_update parses it again after
      // filling, and fails there.
      auto url = Url::parse(endpoint);
      auto host = url ? url->host() : std::nullopt;
      if (url && url->scheme() != "https" && !(host && is_loopback_host(*host))) {
        return make_error("the updater endpoint `" + endpoint +
                          "` does not use https; set `dangerousInsecureTransportProtocol` to allow it");
      }
    }
  }
  if (!env.transport) return make_error("no HTTP transport is available");
  if (env.executable.empty()) return make_error("could not find the program's own path");
  if (!env.executable.has_parent_path()) return make_error("could not find the folder of the program");
  // The running version is parsed strictly, with no 'v' stripping, unlike the manifest's version.
  auto running = SemVer::parse(env.running_version);
  if (!running) return make_error("invalid running version: " + running.error().message);

  auto config = std::make_shared<UpdaterConfig>();
  config->headers = env.headers;
  // A User-Agent header is added only when the environment's headers lack one.
  if (!http::find_header(config->headers, "User-Agent")) config->headers.push_back({"User-Agent", std::string(user_agent)});
  if (!env.exit_process) env.exit_process = default_exit_process;
  config->settings = std::move(s);
  config->env = std::move(env);
  config->running_version = std::move(running).value();
  return Updater(std::move(config));
}

Result<std::optional<UpdateOffer>> Updater::check_update() const {
  const UpdaterConfig& c = *config_;
  http::Headers headers = c.headers;
  if (!http::find_header(headers, "Accept")) headers.push_back({"Accept", "application/json"});
  // Manifest requests use the manifest size and deadline limits, with 0 as the minimum rate.
  http::ClientOptions options = c.client_options(c.env.limits.max_manifest_bytes, c.env.limits.manifest_deadline, 0);

  std::optional<Error> remembered;
  std::optional<UpdateManifest> manifest;
  for (const auto& endpoint : c.settings.endpoints) {
    // The template is filled with the running version's original text.
    std::string filled = fill_endpoint_template(endpoint, c.env.running_version, c.env.target);
    // A filled URL that does not parse ends the whole check, without trying later endpoints.
    KQ_TRY_ASSIGN(url, Url::parse(filled));

    std::string body;
    bool got_head = false;
    auto head = http::get(
        *c.env.transport, url.href(), headers, options,
        [&](const http::ResponseHead& h) {
          // got_head separates a failure before any response from a failure while reading an
          // accepted body.
          got_head = true;
          // Only a 2xx other than 204 has its body read.
          return http::is_success(h.status) && h.status != 204 ? http::BodyAction::read : http::BodyAction::stop;
        },
        [&](std::span<const char> chunk) { body.append(chunk.data(), chunk.size()); });
    if (!head) {
      if (got_head) return head.error();  // a 2xx whose body could not be read ends the check
      // A failure before any response is remembered, and the next endpoint is tried.
      remembered = head.error();
      continue;
    }
    // A non-2xx status moves on to the next endpoint without being remembered.
    if (!http::is_success(head->status)) continue;
    // A 204 means no update, and it ends the check.
    if (head->status == 204) return std::optional<UpdateOffer>();

    Json json;
    try {
      json = Json::parse(body);
    } catch (const Json::exception& e) {
      // A body that is not JSON ends the check without trying later endpoints.
      return make_error(std::string("error decoding response body: ") + e.what());
    }
    auto read = UpdateManifest::from_json(json);
    if (!read) {
      // A manifest that fails validation is remembered, and the next endpoint is tried.
      remembered = read.error();
      continue;
    }
    manifest = std::move(read).value();
    remembered.reset();
    break;
  }
  if (!manifest) {
    // The last remembered error is returned; if every endpoint answered non-2xx, the generic
    // message is returned instead.
    if (remembered) return *remembered;
    return make_error("Could not fetch a valid release JSON from the remote");
  }

  auto order = compare_versions(manifest->version, c.running_version);
  // For example, with 1.2.0 running, a manifest for 1.1.0 is offered only with allow_downgrades.
  // With that flag, any version that orders differently is offered, including one that differs
  // only in build metadata.
  bool newer = c.settings.allow_downgrades ? order != 0 : order > 0;
  if (!newer) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  if (manifest->has_platforms) {
    auto keys = platform_keys(c.env.target);
    const ReleaseManifestPlatform* entry = nullptr;
    // The first key, in platform_keys order, that the manifest contains wins.
    for (const auto& key : keys) {
      if (auto it = manifest->platforms.find(key); it != manifest->platforms.end()) {
        entry = &it->second;
        break;
      }
    }
    if (!entry) {
      std::string names;
      // Lists every tried key, as "`linux-x86_64-deb` or `linux-x86_64`".
      for (std::size_t i = 0; i < keys.size(); ++i) names += (i ? " or `" : "`") + keys[i] + "`";
      return make_error("the update manifest has no entry for the platform " + names + " in `platforms`");
    }
    offer.download_url = entry->url;
    offer.signature = entry->signature;
  } else {
    // Without platforms, from_json has already ensured that url and signature are both set.
    offer.download_url = *manifest->url;
    offer.signature = *manifest->signature;
  }
  // The offered version is the parsed SemVer written out again, so any leading 'v' is gone.
  offer.version = manifest->version.to_string();
  if (manifest->notes) {
    offer.notes = clip_dialog_text(*manifest->notes, c.env.limits.max_notes_bytes, c.env.limits.max_notes_lines);
  }
  offer.pub_date = manifest->pub_date;
  // The offer shares the updater's config, so the download and install use the same settings and
  // environment.
  offer.config = config_;
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace kq
