// The process facility: exit and restart.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace kq {

// Starts the program again with these arguments (program first); returns only on failure.
using StartProgramAgain = std::function<Result<void>(const std::vector<std::string>& args)>;

class ProcessPlugin : public Plugin {
 public:
  explicit ProcessPlugin(StartProgramAgain restart) : Plugin("process"), restart_(std::move(restart)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  StartProgramAgain restart_;
};

// Runs the exit clean-up, starts a new instance with the same arguments and ends this one with 0, all on
// the main thread: called from another thread, it asks the event loop to do this and never returns.
[[noreturn]] void restart_app(const AppHandle& app);

}  // namespace kq
