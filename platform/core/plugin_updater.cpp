/*
 * Stores the updater's settings and system hooks as application state at initialisation, for the
 * two accessors to read back later.
 */
#include "plugin_updater.h"

namespace kq {

namespace {
struct UpdaterState {
  Json settings;
  UpdaterSystem system;
};
}  // namespace

Result<void> UpdaterPlugin::initialize(AppHandle& app, const Json* settings) {
  // A missing settings entry is stored as a default Json.
  app.manage_state(std::make_shared<UpdaterState>(UpdaterState{settings ? *settings : Json(), system_}));
  return {};
}

const Json& updater_settings(const AppHandle& app) { return app_state<UpdaterState>(app).settings; }
const UpdaterSystem& updater_system(const AppHandle& app) { return app_state<UpdaterState>(app).system; }

}  // namespace kq
