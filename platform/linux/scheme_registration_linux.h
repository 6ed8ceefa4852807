// URL-scheme registration on Linux: a desktop entry for the scheme under the user's XDG data folder,
// made the scheme's default handler in the user's mimeapps.list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kq::linux_os {

struct XdgDirs {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, or ~/.config
};

// Relative values of the variables are ignored, as the base-directory rules say.
Result<XdgDirs> xdg_dirs_from_environment();

// "<identifier>-<scheme>-handler.desktop", the desktop-file id of the scheme's handler.
std::string scheme_handler_id(std::string_view identifier, std::string_view scheme);

// One Exec argument, quoted and escaped so that it reads back as exactly `arg`, as the value is
// written in the file (string escapes included). Fails for control characters that cannot be written.
Result<std::string> desktop_exec_argument(std::string_view arg);

// The desktop entry's text. The program path must be absolute, UTF-8 and free of control characters
// other than tab, line feed and carriage return.
Result<std::string> scheme_handler_entry(std::string_view scheme, std::string_view identifier,
                                         std::string_view program_path);

// The mimeapps.list text with exactly one "<mime_type>=<desktop_id>" under [Default Applications];
// every other line stays as it was.
std::string with_default_application(std::string_view mimeapps, std::string_view mime_type,
                                     std::string_view desktop_id);

// Writes the entry and the default, each file replaced atomically and only when it changes.
Result<void> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                 std::string_view program_path, const XdgDirs& dirs);
Result<void> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                 std::string_view program_path);

}  // namespace kq::linux_os
