// The updater: asks the update endpoint for a manifest, decides whether it offers a newer version,
// downloads the installer, checks its minisign signature and hands it to the installer launcher.
// Everything here blocks; callers run it on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "http_client_transport.h"
#include "installer.h"
#include "result.h"
#include "semver.h"
#include "update_manifest.h"
#include "updater_settings.h"

namespace kq {

// What this program was built for; a key of the manifest's platforms is "<target>-<arch>[-<kind>]".
struct UpdateTarget {
  std::string target = "windows";
  std::string arch = "x86_64";
  // The installer technology the program was packaged with: "nsis", "msi", "deb", "rpm", "appimage";
  // none when nothing was recorded.
  std::optional<std::string> package_kind = "nsis";
  HostSystem host = HostSystem::windows;  // which installer formats are accepted
};

// Bounds that keep a hostile or broken update server from exhausting memory or holding the check.
struct UpdaterLimits {
  std::uint64_t max_manifest_bytes = 256 * 1024;   // a real manifest is a few kilobytes
  // The installer streams to disk: beyond this, only its declared length and the free space bound it.
  std::uint64_t max_download_bytes = std::numeric_limits<std::uint64_t>::max();
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);  // connecting, or no byte arriving
  // The check ends within this time however slowly the manifest arrives.
  std::chrono::milliseconds manifest_deadline = std::chrono::seconds(60);
  // The download ends within this time plus a second for every download_min_rate bytes of its
  // declared size (of what has arrived, when it declares none): some 3.6 hours for 200 MiB.
  std::chrono::milliseconds download_deadline = std::chrono::seconds(60);
  std::uint64_t download_min_rate = 16 * 1024;
  // The release notes the offer carries for the prompt, and the error the "Update failed" dialog shows.
  std::size_t max_notes_bytes = 2000;
  std::size_t max_notes_lines = 30;
};

struct UpdaterEnvironment {
  std::string app_name = "Kestovar Desktop";
  std::string running_version;             // semantic-version text
  std::filesystem::path executable;        // the program's own path; must be known
  std::vector<std::string> args;           // the process's command line, program first
  UpdateTarget target;
  http::Headers headers;                   // extra request headers; none in this program
  std::function<void()> exit_hook;         // the application's exit clean-up, run once the installer has started
  std::shared_ptr<InstallerLauncher> launcher;
  std::shared_ptr<http::Transport> transport;  // every request goes through it; must be set
  std::function<void(int)> exit_process;   // ends the process after a started installer; default _Exit
  std::filesystem::path temp_dir;          // empty: the system's temporary folder
  std::optional<std::string> system_root;  // %SYSTEMROOT%, where msiexec lives; none: msiexec by name
  UpdaterLimits limits;
};

// The request URL for one endpoint template.
std::string fill_endpoint_template(std::string_view url, std::string_view current_version, const UpdateTarget& target);

// At most max_bytes bytes (whole UTF-8 sequences) and max_lines lines of a text a dialog shows (the
// release notes, an error); a clipped text ends in "…".
std::string clip_dialog_text(std::string_view text, std::size_t max_bytes, std::size_t max_lines);

// The platform keys looked up, in order.
std::vector<std::string> platform_keys(const UpdateTarget& target);

// Everything install_update needs, shared by the updater and its offers.
struct UpdaterConfig {
  UpdaterSettings settings;
  UpdaterEnvironment env;
  SemVer running_version;
  http::Headers headers;  // the updater's request headers (caller's, then User-Agent)

  http::ClientOptions client_options(std::uint64_t max_body_bytes, std::chrono::milliseconds deadline,
                                     std::uint64_t min_bytes_per_second) const;
};

struct UpdateOffer {
  std::string version;  // canonical text
  std::optional<std::string> notes;  // the manifest's, clipped to the limits (see clip_dialog_text)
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

}  // namespace kq
