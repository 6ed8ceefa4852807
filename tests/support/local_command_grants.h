// An access check for tests: grants each listed command to local callers in the window of that label,
// with an empty scope.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/commands.h"

namespace kq::testing {

class LocalCommandGrants final : public CommandAccess {
 public:
  struct Grant {
    std::string command;
    std::string window_label;
  };
  explicit LocalCommandGrants(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  std::optional<CommandScope> check(const CommandRequest& request) const override {
    if (!request.local) return std::nullopt;
    bool granted = std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
      return g.command == request.command && g.window_label == request.caller.window_label;
    });
    if (!granted) return std::nullopt;
    return CommandScope{};
  }

 private:
  std::vector<Grant> grants_;
};

}  // namespace kq::testing
