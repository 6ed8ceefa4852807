/*
 * Converts between UTF-8 and UTF-16 with two calls each, the first for the size and the second to
 * fill, and turns Windows error codes into the framework's errors using the system's message text.
 */
#include "text.h"

namespace kq::win32 {

std::wstring widen(std::string_view utf8) {
  // Empty input returns at once, since a zero length counts as an error for the converter.
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // When the system has no text for the code, "Unknown error" stands in for it.
  if (length == 0 || buffer == nullptr) return "Unknown error";
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

Error windows_error(DWORD code, SourceLocation location) {
  return os_error(system_message(code), static_cast<int>(code), location);
}

// GetLastError is read at once, so this must be called right after the failing call, before any
// other.
Error last_error(SourceLocation location) { return windows_error(GetLastError(), location); }

}  // namespace kq::win32
