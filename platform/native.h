// What the program needs from the operating system, implemented on Linux by gtk/ (windows, dialogs, the
// HTTP transport) and linux/ (the rest), on Windows by win32/.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugin_dialog.h"
#include "core/plugin_single_instance.h"
#include "core/updater.h"
#include "core/result.h"
#include "core/window_system.h"

namespace kq::native {

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name);
// The process's command line as the system passed it, program first.
std::vector<std::string> process_args();
Result<void> open_with_default_handler(const std::string& url);
Result<void> start_program_again(const std::vector<std::string>& args);
// The single-instance guard of this user's session.
Result<std::unique_ptr<InstanceGuard>> acquire_instance_guard(const std::string& identifier,
                                                               const CopyDataMessage& handoff);
// Starts a thread with a stack of its own size, runs the body on it and waits for it to end.
Result<void> run_thread_and_join(std::size_t stack_bytes, std::function<void()> body);
// The running executable's full path.
Result<std::string> running_program_path();
// What the updater needs of the system: the platform this build is for and how installers start.
UpdateTarget update_target();
std::shared_ptr<InstallerLauncher> installer_launcher();
std::shared_ptr<http::Transport> http_transport();
// Windows's own folder (%SYSTEMROOT%), where msiexec lives; none on other systems.
std::optional<std::string> system_root();
// Registers a URL scheme for the current user, with this program as its handler.
Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier);
// On the main thread; the choice is reported once when the dialog closes.
void show_message_dialog(const MessageDialogSpec& spec, std::function<void(DialogChoice)> report);

}  // namespace kq::native
