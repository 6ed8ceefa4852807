#include "plugin_opener.h"

namespace kq {

namespace {
struct OpenerState {
  OpenWithDefaultHandler open;
};
}  // namespace

Result<void> OpenerPlugin::initialize(AppHandle& app, const Json*) {
  app.manage_state(std::make_shared<OpenerState>(OpenerState{open_}));
  return {};
}

Result<void> open_externally(const AppHandle& app, const std::string& url) {
  return app_state<OpenerState>(app).open(url);
}

}  // namespace kq
