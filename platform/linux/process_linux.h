// Linux implementations of the process and opener facilities' system calls.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace kq::linux_os {

// The system's default handler for the URL's scheme (GIO), as the user's desktop has it configured.
Result<void> open_with_default_handler(const std::string& url);

// The running executable's full path.
Result<std::string> running_program_path();

// Starts this program again with the given arguments (the first is replaced by the running executable).
Result<void> start_program_again(const std::vector<std::string>& args);

}  // namespace kq::linux_os
