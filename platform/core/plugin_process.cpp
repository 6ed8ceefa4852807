#include "plugin_process.h"

namespace kq {

namespace {
struct ProcessState {
  StartProgramAgain restart;
};
}  // namespace

Result<void> ProcessPlugin::initialize(AppHandle& app, const Json*) {
  app.manage_state(std::make_shared<ProcessState>(ProcessState{restart_}));
  return {};
}

void restart_app(const AppHandle& app) {
  run_exit_cleanup(app);
  // The clean-up released the single-instance guard, so the new process becomes the first instance.
  (void)app_state<ProcessState>(app).restart(app.args());
  exit_process(0);
}

}  // namespace kq
