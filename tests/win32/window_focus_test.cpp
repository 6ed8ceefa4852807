// Bringing a window to the front, with Wine's window manager deciding.
#include "win32/window_focus.h"

#include <gtest/gtest.h>

namespace kq::win32 {
namespace {

// Each test gets two shown windows of a class with only default handling, destroyed again in
// TearDown.
class WindowFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"kq-focus-test";
    // The result is not checked: after the first test the class is already registered, the call
    // fails, and CreateWindowExW still finds the class.
    RegisterClassExW(&window_class);
    target = make_window(L"target");
    other = make_window(L"other");
  }
  void TearDown() override {
    DestroyWindow(target);
    DestroyWindow(other);
  }
  static HWND make_window(const wchar_t* title) {
    HWND window = CreateWindowExW(0, L"kq-focus-test", title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
  }
  HWND target = nullptr;
  HWND other = nullptr;
};

TEST_F(WindowFocus, BringsAVisibleWindowBehindAnotherToTheFront) {
  SetForegroundWindow(other);
  // Makes sure `target` starts behind `other`, so bringing it forward is a real change.
  ASSERT_EQ(GetForegroundWindow(), other);
  EXPECT_TRUE(focus_window(target));
  EXPECT_EQ(GetForegroundWindow(), target);
  // A second call on the window already in front still reports true.
  EXPECT_TRUE(focus_window(target));  // already in front: nothing to do
  EXPECT_EQ(GetForegroundWindow(), target);
}

TEST_F(WindowFocus, LeavesMinimisedAndHiddenWindowsAlone) {
  SetForegroundWindow(other);
  ShowWindow(target, SW_MINIMIZE);
  // For a minimised window focus_window still answers true, yet the window stays iconic and is not
  // brought forward.
  EXPECT_TRUE(focus_window(target));
  EXPECT_TRUE(IsIconic(target));
  EXPECT_NE(GetForegroundWindow(), target);

  ShowWindow(target, SW_HIDE);
  // A hidden window likewise gets true while staying hidden and behind.
  EXPECT_TRUE(focus_window(target));
  EXPECT_FALSE(IsWindowVisible(target));
  EXPECT_NE(GetForegroundWindow(), target);
}

}  // namespace
}  // namespace kq::win32
