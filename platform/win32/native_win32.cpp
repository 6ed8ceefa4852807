// What the program needs from Windows (native.h), from the Win32 binding.
#include <windows.h>
#include <shellapi.h>

#include "native.h"
#include "win32/http_transport_winhttp.h"
#include "win32/installer_launcher_win32.h"
#include "win32/process_win32.h"
#include "win32/scheme_registration_win32.h"
#include "win32/single_instance_win32.h"
#include "win32/dialog_win32.h"
#include "win32/text.h"
#include "win32/window_system_win32.h"

namespace kq::native {

// The string argument is not used; builds with KQ_WIN32_TEST_REQUESTS let the windows take
// simulated page requests.
std::unique_ptr<WindowSystem> make_window_system(const std::string&) {
  win32::WindowSystemOptions options;
#ifdef KQ_WIN32_TEST_REQUESTS
  options.test_requests = true;
#endif
  return win32::make_window_system(options);
}

std::vector<std::string> process_args() { return win32::process_args(); }

// The shell picks the URL's handler; as with the installer, results above 32 mean success and
// others are error codes.
Result<void> open_with_default_handler(const std::string& url) {
  HINSTANCE result = ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > 32) return {};
  return make_error(shell_execute_error_text(code, [](int c) { return win32::system_message(static_cast<DWORD>(c)); }),
                    ErrorKind::platform);
}

// Rebuilds the command line from the running program's real path plus args[1] onwards, each
// quoted; args[0] is not used. The new process's handles are closed at once and it is not waited
// on.
Result<void> start_program_again(const std::vector<std::string>& args) {
  KQ_TRY_ASSIGN(program, win32::running_program_path());
  std::string command_line = quote_windows_argument(program);
  for (std::size_t i = 1; i < args.size(); ++i) command_line += " " + quote_windows_argument(args[i]);
  std::wstring wide_program = win32::widen(program);
  std::wstring wide_line = win32::widen(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(wide_program.c_str(), wide_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return win32::last_error();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

Result<std::unique_ptr<InstanceGuard>> acquire_instance_guard(const std::string& identifier,
                                                              const CopyDataMessage& handoff) {
  KQ_TRY_ASSIGN(guard, win32::SingleInstanceGuard::acquire(identifier, handoff));
  return std::unique_ptr<InstanceGuard>(std::move(guard));
}

// The thread calls body through its address, which stays usable because this function waits for
// the thread before returning; stack_bytes is reserved rather than committed, and the thread's
// exit code is not read.
Result<void> run_thread_and_join(std::size_t stack_bytes, std::function<void()> body) {
  HANDLE thread = CreateThread(
      nullptr, stack_bytes,
      [](void* data) -> DWORD {
        (*static_cast<std::function<void()>*>(data))();
        return 0;
      },
      &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return win32::last_error();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

Result<std::string> running_program_path() { return win32::running_program_path(); }

// A fixed target: Windows, x86_64, nsis installers.
UpdateTarget update_target() { return UpdateTarget{"windows", "x86_64", "nsis", HostSystem::windows}; }

std::shared_ptr<InstallerLauncher> installer_launcher() { return std::make_shared<win32::ShellExecuteLauncher>(); }

std::shared_ptr<http::Transport> http_transport() { return win32::make_winhttp_transport(); }

// A length of 0 means the variable is unset or empty; a length of MAX_PATH or more is the size the
// value would need, so it did not fit, and both give nullopt.
std::optional<std::string> system_root() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return win32::narrow(std::wstring_view(buffer, length));
}

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier) {
  return win32::register_url_scheme(scheme, identifier);
}

void show_message_dialog(const MessageDialogSpec& spec, std::function<void(DialogChoice)> report) {
  win32::show_message_dialog(spec, std::move(report));
}

}  // namespace kq::native
