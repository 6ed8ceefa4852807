// Helpers of the Win32 tests: files next to the test program, waiting for things under Wine, and reading
// the dialogs shown.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32/text.h"

namespace kq::win32::testing {

// The folder of the running test program, with a trailing backslash.
inline std::wstring program_folder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// Polls until `done` holds or the time is up; pumps this thread's messages meanwhile.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A new empty folder under the temporary folder.
inline std::wstring new_temp_folder(const std::wstring& prefix) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (unsigned n = GetTickCount();; ++n) {
    std::wstring folder = std::wstring(base) + prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder + L"\\";
  }
}

// A dialog as it is shown: its window, and its child windows with their texts, in their order.
struct ShownDialog {
  HWND window = nullptr;
  std::vector<std::string> texts;
  std::vector<HWND> children;
  // The child window that shows `text`, or null.
  HWND child(const std::string& text) const {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return children[i];
    }
    return nullptr;
  }
};

// The child windows of `window` (none when it is null) with their texts as they are now. A task dialog
// fills its controls in after its window appears: read again until the one awaited is there.
inline ShownDialog read_dialog(HWND window) {
  ShownDialog shown;
  shown.window = window;
  if (window == nullptr) return shown;  // a null parent would enumerate the top-level windows
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<ShownDialog*>(data);
        wchar_t text[1024];
        int length = GetWindowTextW(child, text, 1024);
        s->texts.push_back(narrow(std::wstring(text, length)));
        s->children.push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&shown));
  return shown;
}

}  // namespace kq::win32::testing
