/*
 * Prepares an update installer for launch. detect_installer_kind recognises the downloaded file by
 * its first bytes, the name helpers give its folder prefix and file name, and
 * build_installer_command turns the kind, install mode and relaunch request into a program and its
 * arguments. Each command is built twice in step: parameters is one Windows command-line string
 * carrying the quoting, and arguments is the same list unquoted, one entry per argument.
 * shell_execute_error_text turns a ShellExecuteW failure code into readable text.
 */
#include "installer.h"

#include <algorithm>
#include <array>

namespace kq {
namespace {

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

bool needs_quotes(std::string_view arg) {
  // An empty argument also needs quotes; otherwise it would vanish from the command line.
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::optional<InstallMode> parse_install_mode(std::string_view name) {
  if (name == "basicUi") return InstallMode::basic_ui;
  if (name == "quiet") return InstallMode::quiet;
  if (name == "passive") return InstallMode::passive;
  return std::nullopt;
}

// Only the host's own formats are accepted: on Windows a PE image ("MZ") or the msi signature,
// elsewhere an ELF binary or a "#!" script. A head shorter than a signature never matches it.
Result<InstallerKind> detect_installer_kind(std::span<const std::uint8_t> head, HostSystem host) {
  static constexpr std::array<std::uint8_t, 2> mz = {'M', 'Z'};
  static constexpr std::array<std::uint8_t, 8> msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  static constexpr std::array<std::uint8_t, 4> elf = {0x7F, 'E', 'L', 'F'};
  static constexpr std::array<std::uint8_t, 2> script = {'#', '!'};
  if (host == HostSystem::windows) {
    if (starts_with(head, mz)) return InstallerKind::executable;
    if (starts_with(head, msi)) return InstallerKind::msi;
  } else {
    if (starts_with(head, elf) || starts_with(head, script)) return InstallerKind::executable;
  }
  return make_error(std::string(invalid_installer_format));
}

std::string installer_folder_prefix(std::string_view app_name, std::string_view version) {
  return std::string(app_name) + "-" + std::string(version) + "-updater-";
}

std::string installer_file_name(std::string_view app_name, std::string_view version, InstallerKind kind) {
  return std::string(app_name) + "-" + std::string(version) + "-installer" +
         (kind == InstallerKind::msi ? ".msi" : ".exe");
}

// Always quotes. Backslashes are literal except before a quote: n backslashes before a quote
// become 2n+1, which also escapes the quote. For example, say "hi" becomes "say \"hi\"", and a\"b
// becomes "a\\\"b".
std::string quote_windows_argument(std::string_view arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    if (ch == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += ch;
  }
  // Backslashes before the closing quote would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Doubles each quote for a property value that build_installer_command wraps in quotes, so a"b
// becomes a""b.
std::string escape_msi_property(std::string_view value) {
  std::string out;
  for (char ch : value) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out;
}

InstallerCommand build_installer_command(const InstallerCommandInput& in) {
  InstallerCommand cmd;
  cmd.kind = in.kind;
  cmd.installer = in.installer;
  std::vector<std::string> params;  // as they go on the Windows command line
  std::vector<std::string>& argv = cmd.arguments;

  // Arguments that need no quoting go into both lists unchanged.
  const auto both = [&](const std::string& arg) {
    params.push_back(arg);
    argv.push_back(arg);
  };

  if (in.kind == InstallerKind::executable) {
    cmd.program = in.installer.string();
    switch (in.mode) {
      case InstallMode::basic_ui: break;
      case InstallMode::quiet: both("/S"); break;
      case InstallMode::passive: both("/P"); break;
    }
    both("/UPDATE");
    if (in.relaunch) {
      // /R is left out in basic UI mode, while /ARGS and the program's arguments are passed
      // whenever a relaunch is asked for.
      if (in.mode != InstallMode::basic_ui) both("/R");
      both("/ARGS");
      for (const auto& arg : in.program_args) {
        // Program arguments are always quoted on the command line but stay raw in argv.
        params.push_back(quote_windows_argument(arg));
        argv.push_back(arg);
      }
    }
    for (const auto& arg : in.installer_args) both(arg);
  } else {
    // With a system root, msiexec is named by its full path under System32; otherwise it is named
    // by its bare name.
    cmd.program = in.system_root ? *in.system_root + "\\System32\\msiexec.exe" : std::string("msiexec.exe");
    params.push_back("/i");
    // The installer path is wrapped in quotes on the command line but stays raw in argv.
    params.push_back("\"" + in.installer.string() + "\"");
    argv.push_back("/i");
    argv.push_back(in.installer.string());
    switch (in.mode) {
      case InstallMode::basic_ui: both("/qb+"); break;
      case InstallMode::quiet: both("/quiet"); break;
      case InstallMode::passive: both("/passive"); break;
    }
    both("/promptrestart");
    for (const auto& arg : in.installer_args) both(arg);
    if (in.relaunch) {
      // The value is the relaunched program's command line, so each argument keeps its own quoting.
      std::vector<std::string> launch_args;
      for (const auto& arg : in.program_args) {
        launch_args.push_back(needs_quotes(arg) ? quote_windows_argument(arg) : arg);
      }
      std::string value = join(launch_args);
      // For program arguments --x and "a b", the value is --x "a b". The command line then gets
      // LAUNCHAPPARGS="--x ""a b""""", and argv gets LAUNCHAPPARGS=--x "a b".
      params.push_back("LAUNCHAPPARGS=\"" + escape_msi_property(value) + "\"");
      argv.push_back("LAUNCHAPPARGS=" + value);
      both("AUTOLAUNCHAPP=True");
    }
  }
  cmd.parameters = join(params);
  return cmd;
}

// Codes 2, 3, 5, 8 and 11 take their text from system_message when one is given, or else from the
// built-in fallback, and pass through os_error together with the code. Other known codes get fixed
// text, and unknown codes are reported by number.
std::string shell_execute_error_text(std::intptr_t code, const std::function<std::string(int)>& system_message) {
  const auto system_text = [&](int c) -> std::string {
    if (system_message) return system_message(c);
    switch (c) {
      case 2: return "The system cannot find the file specified.";
      case 3: return "The system cannot find the path specified.";
      case 5: return "Access is denied.";
      case 8: return "Not enough memory resources are available to process this command.";
      case 11: return "An attempt was made to load a program with an incorrect format.";
      default: return "Unknown error";
    }
  };
  switch (code) {
    case 0: return "the system is out of memory or resources";
    case 2:
    case 3:
    case 5:
    case 8:
    case 11: return os_error(system_text(static_cast<int>(code)), static_cast<int>(code)).message;
    case 26: return "a sharing violation occurred";
    case 27:
    case 31: return "no application is associated with the installer";
    case 28:
    case 29:
    case 30: return "the DDE transaction failed";
    case 32: return "the specified DLL was not found";
    default: return "ShellExecuteW failed with code " + std::to_string(code);
  }
}

}  // namespace kq
