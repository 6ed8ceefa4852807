// The updater: asks the update endpoint for a manifest, decides whether it offers a newer version,
// downloads the installer, checks its minisign signature and hands it to the installer launcher.
// Everything here blocks; callers run it on a worker thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "installer.h"
#include "result.h"
#include "semver.h"

namespace kq {

// The "updater" entry of the plugin settings. Keys are read in camelCase or kebab-case.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // URL templates, already through the URL parser
  std::string pubkey;                  // Base64 of the minisign public-key file
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;

  static Result<UpdaterSettings> from_json(const nlohmann::json& settings);
};

// What this program was built for; a key of the manifest's platforms is "<target>-<arch>[-<kind>]".
struct UpdateTarget {
  std::string target = "windows";
  std::string arch = "x86_64";
  // The installer technology the program was packaged with: "nsis", "msi", "deb", "rpm", "appimage";
  // none when nothing was recorded.
  std::optional<std::string> package_kind = "nsis";
};

// Bounds that keep a hostile or broken update server from exhausting memory or holding the check.
struct UpdaterLimits {
  std::uint64_t max_manifest_bytes = 256 * 1024;   // a real manifest is a few kilobytes
  std::uint64_t max_download_bytes = 256ull << 20;  // the installer is held in memory
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);  // connecting, or no byte arriving
  // The release notes the offer carries for the prompt.
  std::size_t max_notes_bytes = 2000;
  std::size_t max_notes_lines = 30;
};

struct UpdaterEnvironment {
  std::string app_name = "Kestovar Desktop";
  std::string running_version;             // semantic-version text
  std::filesystem::path executable;        // the program's own path; must be known
  std::vector<std::string> args;           // the process's command line, program first
  UpdateTarget target;
  HostSystem host = native_host_system;    // which installer formats are accepted
  http::Headers headers;                   // extra request headers; none in this program
  std::function<void()> exit_hook;         // the application's exit clean-up, run before the installer starts
  std::shared_ptr<InstallerLauncher> launcher;
  std::function<void(int)> exit_process;   // ends the process after a started installer; default _Exit
  std::filesystem::path temp_dir;          // empty: the system's temporary folder
  std::optional<std::string> system_root;  // %SYSTEMROOT% for msiexec; read from the environment when unset
  UpdaterLimits limits;
};

struct ReleaseManifestPlatform {
  std::string url;
  std::string signature;
};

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

// RFC 3339 date-time ("2026-12-15T18:00:00Z", "...+01:00", fractions allowed). Fails with a reason.
Result<void> check_rfc3339(std::string_view text);

// Semantic-version precedence with build metadata as the final tie-break.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// Reads a version, ignoring leading "v" characters.
Result<SemVer> parse_version_lenient(std::string_view text);

// The request URL for one endpoint template.
std::string fill_endpoint_template(std::string_view url, std::string_view current_version, const UpdateTarget& target);

// At most max_bytes bytes (whole UTF-8 sequences) and max_lines lines of the notes; clipped notes end
// in "…".
std::string clip_release_notes(std::string_view notes, std::size_t max_bytes, std::size_t max_lines);

// The platform keys looked up, in order.
std::vector<std::string> platform_keys(const UpdateTarget& target);

// Everything install_update needs, shared by the updater and its offers.
struct UpdaterConfig {
  UpdaterSettings settings;
  UpdaterEnvironment env;
  SemVer running_version;
  http::Headers headers;  // the updater's request headers (caller's, then User-Agent)
};

struct UpdateOffer {
  std::string version;  // canonical text
  std::optional<std::string> notes;  // the manifest's, clipped to the limits (see clip_release_notes)
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  std::shared_ptr<const UpdaterConfig> config;
};

class Updater {
 public:
  explicit Updater(std::shared_ptr<const UpdaterConfig> config) : config_(std::move(config)) {}
  // None when the endpoint offers nothing newer.
  Result<std::optional<UpdateOffer>> check_update() const;
  const UpdaterConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const UpdaterConfig> config_;
};

Result<Updater> make_updater(const nlohmann::json& settings, UpdaterEnvironment env);

using ChunkProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

// Downloads, verifies and hands the installer over. After a successful start the process ends through
// env.exit_process(0); success is returned only when that function returns.
Result<void> install_update(const UpdateOffer& offer, const ChunkProgress& on_chunk, const DownloadFinished& on_finished);

// The downloaded body, held in memory in fixed-size blocks (no reallocation copies).
class DownloadBuffer {
 public:
  void append(std::span<const char> data);
  std::uint64_t size() const { return size_; }
  template <class F>
  void for_each_block(F&& f) const {
    for (const auto& b : blocks_) f(std::span<const std::uint8_t>(b.data(), b.size()));
  }
  // Up to n bytes from the start.
  std::vector<std::uint8_t> head(std::size_t n) const;

 private:
  static constexpr std::size_t block_size = 1 << 20;
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::uint64_t size_ = 0;
};

// The download of install_update on its own: the whole body in memory, nothing on disk.
Result<DownloadBuffer> download_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                                       const DownloadFinished& on_finished);

// The signature check of an in-memory download against the settings' key and the manifest's version.
Result<void> verify_update_signature(const DownloadBuffer& data, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version);

// The text for a download answered with a status outside 200-299.
std::string download_status_text(long status);

}  // namespace kq
