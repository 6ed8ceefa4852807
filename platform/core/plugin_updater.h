// The updater facility: keeps its settings for the update check.
#pragma once

#include "app.h"

namespace kq {

class UpdaterPlugin : public Plugin {
 public:
  UpdaterPlugin() : Plugin("updater") {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;
};

// The "updater" entry of PluginSettings, or null when there is none.
const Json& updater_settings(const AppHandle& app);

}  // namespace kq
