// The single-instance guard: a second launch hands its working directory and command line to the first
// instance and ends with exit code 0 while the facilities are initialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "copy_data.h"

namespace kq {

using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string working_directory)>;

enum class InstanceRole { first, handed_over, standalone };

// What the system gives: the role of this launch and, for the first instance, the hand-offs of later ones.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  virtual InstanceRole role() const = 0;
  // The handler runs on the main thread, inside the event loop.
  virtual Result<void> start_listening(std::function<void(std::uint32_t dw_data, std::string data)> on_message) = 0;
};

// Takes the guard for the identifier, or hands `handoff` to the running instance.
using AcquireInstanceGuard =
    std::function<Result<std::unique_ptr<InstanceGuard>>(const std::string& identifier, const CopyDataMessage& handoff)>;

class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(AcquireInstanceGuard acquire, SecondInstanceCallback callback)
      : Plugin("single-instance"), acquire_(std::move(acquire)), callback_(std::move(callback)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;
  // Lets the guard go, so that a program started again becomes the first instance.
  void on_exit(AppHandle& app) override;

 private:
  AcquireInstanceGuard acquire_;
  SecondInstanceCallback callback_;
  std::unique_ptr<InstanceGuard> guard_;
};

}  // namespace kq
