/*
 * Writes string values into the registry, finds the running executable's path, and joins both to
 * register a URL scheme for the current user with the values scheme_registry_values builds.
 */
#include "scheme_registration_win32.h"

#include "text.h"

namespace kq::win32 {

namespace {

// Closes its key when it leaves scope, including the early return after a failed RegSetValueExW;
// copying is deleted so each key is closed once.
class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

}  // namespace

Result<void> write_registry_values(HKEY root, const std::vector<RegistryValue>& values) {
  for (const auto& value : values) {
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyExW(root, widen(value.key_path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &opened, nullptr);
    if (status != ERROR_SUCCESS) return windows_error(static_cast<DWORD>(status));
    RegistryKey key(opened);
    std::wstring data = widen(value.data);
    std::wstring name = widen(value.value_name);
    // An empty value name sets the key's default value; the byte size includes the terminating
    // null, so "ab" gives (2 + 1) * 2 = 6 bytes.
    status = RegSetValueExW(key.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return windows_error(static_cast<DWORD>(status));
  }
  return {};
}

// A length equal to the buffer size means the path was cut off, so the buffer doubles: 260, 520,
// ..., 16640, 33280; a cut-off result at 33280 characters is an error.
Result<std::string> running_program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768) return windows_error(ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& program_path) {
  return write_registry_values(HKEY_CURRENT_USER, scheme_registry_values(scheme, identifier, program_path));
}

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier) {
  KQ_TRY_ASSIGN(program_path, running_program_path());
  return register_url_scheme(scheme, identifier, program_path);
}

}  // namespace kq::win32
