// The installer hand-off, OS-independent parts: installer kind, file names, Windows command lines,
// and the interface through which a backend starts the installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kq {

enum class InstallMode { basic_ui, quiet, passive };

// "basicUi", "quiet", "passive".
std::optional<InstallMode> parse_install_mode(std::string_view name);

enum class InstallerKind { executable, msi };

// The system whose installer formats are accepted: on Windows "MZ" executables and MSI packages; on
// Linux ELF executables and "#!" scripts.
enum class HostSystem { windows, gnu_linux };

inline constexpr std::string_view invalid_installer_format = "invalid updater binary format";

// From the first bytes of the downloaded file.
Result<InstallerKind> detect_installer_kind(std::span<const std::uint8_t> head, HostSystem host);

// "<app>-<version>-updater-" (the random part follows) and "<app>-<version>-installer.exe|.msi".
std::string installer_folder_prefix(std::string_view app_name, std::string_view version);
std::string installer_file_name(std::string_view app_name, std::string_view version, InstallerKind kind);

// One argument quoted for the Windows command line: in double quotes, with each quote and the
// backslashes before it (or before the closing quote) escaped so that CommandLineToArgvW gives it back.
std::string quote_windows_argument(std::string_view arg);
// One value inside a double-quoted MSI property: quotes doubled.
std::string escape_msi_property(std::string_view value);

// What the backend starts.
struct InstallerCommand {
  InstallerKind kind = InstallerKind::executable;
  std::filesystem::path installer;  // the verified file on disk
  std::string program;              // the file to start: the installer itself or msiexec
  std::string parameters;           // the Windows command line after the program: arguments joined by blanks
  // The same arguments one by one, unquoted, for systems that pass an argument vector.
  std::vector<std::string> arguments;
};

struct InstallerCommandInput {
  InstallerKind kind = InstallerKind::executable;
  std::filesystem::path installer;
  InstallMode mode = InstallMode::passive;
  std::vector<std::string> installer_args;  // from the settings, passed as written
  std::vector<std::string> program_args;    // the running program's arguments, its path left out
  bool relaunch = true;
  std::optional<std::string> system_root;   // %SYSTEMROOT%, for msiexec
};

InstallerCommand build_installer_command(const InstallerCommandInput& input);

// Starts the installer; success means it is running. The backend decides how (ShellExecuteW, spawn).
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Result<void> start(const InstallerCommand& command) = 0;
};

// The failure text for a ShellExecuteW result of 32 or less. `system_message` gives the system's text
// for an error code (FormatMessageW on Windows); without one, the English texts are used.
std::string shell_execute_error_text(std::intptr_t code,
                                     const std::function<std::string(int)>& system_message = nullptr);

}  // namespace kq
