// The running process as the system started it.
#pragma once

#include <string>
#include <vector>

namespace kq::win32 {

// The command line split as CommandLineToArgvW does, program first, each argument as UTF-8 (unpaired
// surrogates become U+FFFD).
std::vector<std::string> process_args();

}  // namespace kq::win32
