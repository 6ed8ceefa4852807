#include "native.h"

#include <fstream>
#include <iterator>

#include "gtk/installer_launcher_linux.h"
#include "gtk/process_gtk.h"
#include "gtk/scheme_registration_linux.h"
#include "gtk/single_instance_linux.h"
#include "gtk/window_system_gtk.h"

namespace kq::native {

namespace {
class LinuxInstanceGuard final : public InstanceGuard {
 public:
  explicit LinuxInstanceGuard(gtk::SingleInstanceGuard guard) : guard_(std::move(guard)) {}
  InstanceRole role() const override {
    switch (guard_.role()) {
      case gtk::InstanceRole::first:
        return InstanceRole::first;
      case gtk::InstanceRole::handed_over:
        return InstanceRole::handed_over;
      case gtk::InstanceRole::standalone:
        break;
    }
    return InstanceRole::standalone;
  }
  Result<void> start_listening(std::function<void(std::uint32_t, std::string)> on_message) override {
    return guard_.start_listening(std::move(on_message));
  }

 private:
  gtk::SingleInstanceGuard guard_;
};
}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquire_instance_guard(const std::string& identifier,
                                                              const CopyDataMessage& handoff) {
  auto guard = gtk::SingleInstanceGuard::acquire(identifier, handoff);
  if (!guard) return guard.error();
  return std::unique_ptr<InstanceGuard>(std::make_unique<LinuxInstanceGuard>(std::move(guard).value()));
}

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name) {
  return gtk::make_window_system(program_name);
}
std::vector<std::string> process_args() {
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

Result<void> open_with_default_handler(const std::string& url) { return gtk::open_with_default_handler(url); }

Result<std::string> running_program_path() { return gtk::running_program_path(); }

UpdateTarget update_target() { return UpdateTarget{"linux", "x86_64", std::nullopt}; }

std::shared_ptr<InstallerLauncher> installer_launcher() { return std::make_shared<LinuxInstallerLauncher>(); }

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier) {
  auto program = gtk::running_program_path();
  if (!program) return program.error();
  return gtk::register_url_scheme(scheme, identifier, *program);
}
Result<void> start_program_again(const std::vector<std::string>& args) { return gtk::start_program_again(args); }

}  // namespace kq::native
