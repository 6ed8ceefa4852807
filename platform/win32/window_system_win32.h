// The Win32 window system. WebView2 (SDK and runtime) cannot be had here, so in its place each window
// holds a page window of our own: it shows the URL it holds, never a page, and runs every navigation
// through the framework's navigation and new-window hooks as WebView2's NavigationStarting and
// NewWindowRequested would (an allowed one becomes its URL; a refused one leaves it where it was).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "core/window_system.h"

namespace kq::win32 {

inline constexpr wchar_t main_window_class[] = L"KestovarDesktopWindow";
inline constexpr wchar_t page_window_class[] = L"KestovarDesktopPage";

// In a test build only: WM_COPYDATA to a page window with one of these and a URL (UTF-8) asks it the
// way a page would, a navigation of its main frame or a new window. The answer comes later, through
// the hooks; the page window's text is the URL it holds.
inline constexpr ULONG_PTR page_navigation_request = 0x4B510001;
inline constexpr ULONG_PTR page_new_window_request = 0x4B510002;

struct WindowSystemOptions {
  bool test_requests = false;  // take the page requests above
};

std::unique_ptr<WindowSystem> make_window_system(WindowSystemOptions options);

// The icon for WM_SETICON from RGBA pixels; null when the pixels do not match the size.
HICON icon_from_rgba(const RgbaIcon& icon);

}  // namespace kq::win32
