// The URL-scheme registration written into the real (Wine) registry and read back.
#include "win32/scheme_registration_win32.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "win32/text.h"

namespace kq::win32 {
namespace {

// Every registration below uses this identifier, and the first test expects the key's default
// value to read "URL:" + identifier + " protocol".
constexpr const char* identifier = "com.kestovar.desktop";

// Every value below a key, by "subkey path|value name", with its type and data.
using RegistryTree = std::map<std::wstring, std::pair<DWORD, std::wstring>>;

// Values are recorded before subkeys are walked, each under the parent path plus "|" and the value
// name; the root call passes an empty path, so the root's default value lands under "|" and
// DefaultIcon's under "\DefaultIcon|". Any status other than success ends a loop.
void read_tree(HKEY key, const std::wstring& path, RegistryTree& tree) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // RegEnumValueW overwrites both lengths with what it wrote, so they are reset to the buffer
    // sizes on every pass.
    DWORD name_length = 256;
    BYTE data[2048];
    DWORD data_length = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &name_length, nullptr, &type, data, &data_length) != ERROR_SUCCESS) break;
    // Data of any type is kept as wide characters counted from its byte length, so a REG_SZ keeps
    // its terminating null; comparing two trees still shows any change of type or text.
    tree[path + L"|" + name] = {type, std::wstring(reinterpret_cast<wchar_t*>(data), data_length / sizeof(wchar_t))};
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_length = 256;
    if (RegEnumKeyExW(key, i, name, &name_length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
    read_tree(sub, path + L"\\" + name, tree);
    RegCloseKey(sub);
  }
}

class SchemeRegistration : public ::testing::Test {
 protected:
  // Deleting the whole scheme key before and after each test gives every test an empty start and
  // leaves nothing behind; the status is ignored, since the key is normally absent.
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, widen(key_path()).c_str()); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, widen(key_path()).c_str()); }

  std::string key_path() const { return "Software\\Classes\\" + scheme; }

  // The REG_SZ text of a value, or "<missing>" / "<type N>".
  std::string value(const std::string& subkey, const std::string& name) const {
    wchar_t data[2048];
    DWORD size = sizeof data;
    DWORD type = 0;
    // An empty name becomes a null pointer, which reads the key's unnamed default value; a missing
    // key or value gives "<missing>".
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, widen(key_path() + subkey).c_str(),
                                  name.empty() ? nullptr : widen(name).c_str(), RRF_RT_ANY, &type, data, &size);
    if (status != ERROR_SUCCESS) return "<missing>";
    if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
    // The byte size counts the terminating null, so one character is dropped: "abc" gives size 8,
    // and 8 / 2 - 1 = 3, while an empty string gives size 2 and an empty result.
    return narrow(std::wstring(data, size / sizeof(wchar_t) - 1));
  }

  RegistryTree tree() const {
    RegistryTree result;
    HKEY key = nullptr;
    // When the scheme key is absent the tree is empty, so size checks report zero.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_path()).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return result;
    read_tree(key, L"", result);
    RegCloseKey(key);
    return result;
  }

  // The process id keeps test runs in separate processes from sharing one key.
  const std::string scheme = "kqtest" + std::to_string(GetCurrentProcessId());
};

TEST_F(SchemeRegistration, WritesTheSchemesKeysAndReadsThemBack) {
  const std::string program = "C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe";
  ASSERT_TRUE(register_url_scheme(scheme, identifier, program));
  EXPECT_EQ(value("", ""), "URL:com.kestovar.desktop protocol");
  EXPECT_EQ(value("", "URL Protocol"), "");
  EXPECT_EQ(value("\\DefaultIcon", ""), program + ",0");
  EXPECT_EQ(value("\\shell\\open\\command", ""), "\"" + program + "\" \"%1\"");
  // Exactly four values: the root's default and URL Protocol, and the defaults of DefaultIcon and
  // the command key.
  EXPECT_EQ(tree().size(), 4u);
}

TEST_F(SchemeRegistration, ASecondRegistrationLeavesTheSameStateAndOverwritesOldValues) {
  const std::string program = "C:\\Apps\\kq.exe";
  HKEY key = nullptr;
  // An old DefaultIcon value is planted first so the test shows registration replaces existing
  // data.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, widen(key_path() + "\\DefaultIcon").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t stale[] = L"C:\\Old\\kq.exe,0";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(stale), sizeof stale);
  RegCloseKey(key);

  ASSERT_TRUE(register_url_scheme(scheme, identifier, program));
  RegistryTree first = tree();
  ASSERT_TRUE(register_url_scheme(scheme, identifier, program));
  EXPECT_EQ(tree(), first);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(value("\\DefaultIcon", ""), "C:\\Apps\\kq.exe,0");
}

TEST_F(SchemeRegistration, WritesAVerbatimPathWithoutItsPrefix) {
  // The leading "\\?\" is dropped from both the icon and the command.
  ASSERT_TRUE(register_url_scheme(scheme, identifier, "\\\\?\\C:\\Apps\\Kestovar\\kq.exe"));
  EXPECT_EQ(value("\\DefaultIcon", ""), "C:\\Apps\\Kestovar\\kq.exe,0");
  EXPECT_EQ(value("\\shell\\open\\command", ""), "\"C:\\Apps\\Kestovar\\kq.exe\" \"%1\"");
}

TEST_F(SchemeRegistration, NamesTheRunningProgramByDefault) {
  auto program = running_program_path();
  ASSERT_TRUE(program) << program.error().message;
  // GetFileAttributesW returns all bits set on failure, so this also fails when the path names
  // nothing, not only when it names a folder.
  EXPECT_EQ(GetFileAttributesW(widen(*program).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_TRUE(register_url_scheme(scheme, identifier));
  EXPECT_EQ(value("\\shell\\open\\command", ""), "\"" + *program + "\" \"%1\"");
}

}  // namespace
}  // namespace kq::win32
