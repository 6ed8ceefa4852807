// What the URL-scheme registration writes under the current user's classes key, as plain data, so the
// layout can be checked anywhere and the Windows binding only has to write it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kq {

// One REG_SZ value: key path below HKEY_CURRENT_USER, value name (empty: the key's default value), data.
struct RegistryValue {
  std::string key_path;
  std::string value_name;
  std::string data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// "URL:" + identifier + " protocol": the scheme's description, also used as the Linux handler's name.
std::string scheme_description(std::string_view identifier);

// The values for one scheme, in the order they are written. The program path goes through
// registry_program_path first.
std::vector<RegistryValue> scheme_registry_values(std::string_view scheme, std::string_view identifier,
                                                  std::string_view program_path);

// Drops a "\\?\" (or "\\?\UNC\") prefix when the plain path names the same file through the ordinary
// Win32 path rules; keeps it when the prefix is what makes the path work (MAX_PATH or longer, "." or
// ".." parts, trailing dots or spaces, device names, empty parts, forward slashes, volume GUID paths).
// Paths are UTF-8; lengths are counted in UTF-16 code units as Windows does.
std::string registry_program_path(std::string_view path);

}  // namespace kq
