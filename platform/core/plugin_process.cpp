#include "plugin_process.h"

#include <chrono>
#include <thread>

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
  if (!app.on_main_thread()) {
    app.run_on_main([app] { restart_app(app); });
    // The main thread ends the process; this thread never goes back to its caller.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  run_exit_cleanup(app);
  // The clean-up released the single-instance guard, so the new process becomes the first instance.
  ignore_failure(app_state<ProcessState>(app).restart(app.args()), "the process exits either way; a failed start leaves it closed");
  exit_process(0);
}

}  // namespace kq
