// Bringing a window of this program to the front.
#pragma once

#include <windows.h>

#include "core/result.h"

namespace kq::win32 {

// Does nothing unless the window is visible, not minimised and not already in front. When the system
// refuses SetForegroundWindow, a press and release of the left Alt key makes this process the last to
// have had input, and it asks once more.
Result<void> focus_window(HWND window);

}  // namespace kq::win32
