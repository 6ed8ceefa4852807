/*
 * Brings a window to the front in at most two SetForegroundWindow attempts; nothing to do also
 * counts as success, and two refusals give a platform error.
 */
#include "window_focus.h"

namespace kq::win32 {

Result<void> focus_window(HWND window) {
  if (!IsWindowVisible(window) || IsIconic(window) || GetForegroundWindow() == window) return {};
  if (SetForegroundWindow(window)) return {};
  INPUT presses[2]{};
  presses[0].type = INPUT_KEYBOARD;
  presses[0].ki.wVk = VK_LMENU;
  presses[1].type = INPUT_KEYBOARD;
  presses[1].ki.wVk = VK_LMENU;
  presses[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, presses, sizeof(INPUT));
  if (SetForegroundWindow(window)) return {};
  return make_error("the window could not be brought to the front", ErrorKind::platform);
}

}  // namespace kq::win32
