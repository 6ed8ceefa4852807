// The current user's registration of a URL scheme, written into the registry.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/deep_link_registry.h"
#include "core/result.h"

namespace kq::win32 {

// Creates (or opens) each key below `root` and sets each value as REG_SZ, in order; stops at the first
// failing call, keeping what was written before it.
Result<void> write_registry_values(HKEY root, const std::vector<RegistryValue>& values);

// The running executable's full path (GetModuleFileNameW, however long it is).
Result<std::string> running_program_path();

// The scheme's keys under HKEY_CURRENT_USER\Software\Classes, with `program_path` as its handler.
Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& program_path);
// The same with the running program as the handler.
Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier);

}  // namespace kq::win32
