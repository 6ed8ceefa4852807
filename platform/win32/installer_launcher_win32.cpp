/*
 * Starts an installer with ShellExecuteW and the "open" verb, with no owner window, and turns the
 * returned HINSTANCE value into success or a platform error carrying the shell's error text.
 */
#include "installer_launcher_win32.h"

#include <windows.h>
#include <shellapi.h>

#include "text.h"

namespace kq::win32 {

Result<void> ShellExecuteLauncher::start(const InstallerCommand& command) {
  HINSTANCE result = ShellExecuteW(nullptr, L"open", widen(command.program).c_str(),
                                   widen(command.parameters).c_str(), nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > 32) return {};
  return make_error(shell_execute_error_text(code, [](int c) { return system_message(static_cast<DWORD>(c)); }),
                    ErrorKind::platform);
}

}  // namespace kq::win32
