// The updater facility: its settings and what it needs of the system, for the update check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "updater.h"

namespace kq {

struct UpdaterSystem {
  std::function<Result<std::string>()> program_path;  // the running executable
  UpdateTarget target;                                 // the platform this build is for
  std::shared_ptr<InstallerLauncher> launcher;         // how a verified installer starts
  std::shared_ptr<http::Transport> transport;          // the system's HTTP transport
  std::optional<std::string> system_root;              // where the system's installer service lives
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSystem system) : Plugin("updater"), system_(std::move(system)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  UpdaterSystem system_;
};

// The "updater" entry of PluginSettings, or null when there is none.
const Json& updater_settings(const AppHandle& app);
const UpdaterSystem& updater_system(const AppHandle& app);

}  // namespace kq
