// UTF-8 <-> UTF-16 for the wide Win32 calls, and Windows error codes as the framework's errors.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace kq::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code (FormatMessageW), without its trailing line break.
std::string system_message(DWORD code);
// "<system message> (os error <code>)".
Error windows_error(DWORD code, SourceLocation location = SourceLocation::current());
Error last_error(SourceLocation location = SourceLocation::current());

}  // namespace kq::win32
