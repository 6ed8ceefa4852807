#include "plugin_updater.h"

namespace kq {

namespace {
struct UpdaterSettingsState {
  Json settings;
};
}  // namespace

Result<void> UpdaterPlugin::initialize(AppHandle& app, const Json* settings) {
  app.manage_state(std::make_shared<UpdaterSettingsState>(UpdaterSettingsState{settings ? *settings : Json()}));
  return {};
}

const Json& updater_settings(const AppHandle& app) { return app_state<UpdaterSettingsState>(app).settings; }

}  // namespace kq
