// The single-instance guard: a second launch hands its command line to the first and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace kq {

using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string working_directory)>;

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback)
      : Plugin("single-instance"), callback_(std::move(callback)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  SecondInstanceCallback callback_;
};

}  // namespace kq
