/*
 * Binds the framework's native facilities to their Linux implementations. The single-instance
 * guard is wrapped so that its Linux role maps onto the framework's role. The process, opener,
 * installer and URL-scheme calls forward to the linux_os functions.
 */
#include "native.h"

#include <fstream>
#include <iterator>

#include "linux/installer_launcher_linux.h"
#include "linux/process_linux.h"
#include "linux/scheme_registration_linux.h"
#include "linux/single_instance_linux.h"

namespace kq::native {

namespace {
class LinuxInstanceGuard final : public InstanceGuard {
 public:
  explicit LinuxInstanceGuard(linux_os::SingleInstanceGuard guard) : guard_(std::move(guard)) {}
  InstanceRole role() const override {
    // Each Linux role maps to the framework role of the same name. Standalone, and any value the
    // switch does not name, ends as standalone.
    switch (guard_.role()) {
      case linux_os::InstanceRole::first:
        return InstanceRole::first;
      case linux_os::InstanceRole::handed_over:
        return InstanceRole::handed_over;
      case linux_os::InstanceRole::standalone:
        break;
    }
    return InstanceRole::standalone;
  }
  Result<void> start_listening(std::function<void(std::uint32_t, std::string)> on_message) override {
    return guard_.start_listening(std::move(on_message));
  }

 private:
  linux_os::SingleInstanceGuard guard_;
};
}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquire_instance_guard(const std::string& identifier,
                                                              const CopyDataMessage& handoff) {
  KQ_TRY_ASSIGN(guard, linux_os::SingleInstanceGuard::acquire(identifier, handoff));
  return std::unique_ptr<InstanceGuard>(std::make_unique<LinuxInstanceGuard>(std::move(guard)));
}

std::vector<std::string> process_args() {
  // The kernel gives the command line as arguments each ended by a NUL byte. For example,
  // "a\0\0b\0" splits into "a", "" and "b". The final NUL adds no empty argument because the loop
  // stops when start reaches the end. An unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<void> open_with_default_handler(const std::string& url) { return linux_os::open_with_default_handler(url); }

Result<std::string> running_program_path() { return linux_os::running_program_path(); }

// A fixed target, whatever machine the program runs on.
UpdateTarget update_target() { return UpdateTarget{"linux", "x86_64", std::nullopt, HostSystem::gnu_linux}; }

std::shared_ptr<InstallerLauncher> installer_launcher() { return std::make_shared<LinuxInstallerLauncher>(); }

std::optional<std::string> system_root() { return std::nullopt; }

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier) {
  // The handler entry runs the executable that is running now, so registering from a moved copy
  // points the scheme at that copy.
  KQ_TRY_ASSIGN(program, linux_os::running_program_path());
  return linux_os::register_url_scheme(scheme, identifier, program);
}
Result<void> start_program_again(const std::vector<std::string>& args) { return linux_os::start_program_again(args); }

}  // namespace kq::native
