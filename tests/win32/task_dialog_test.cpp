// Message dialogs as real task dialogs: their texts read back from the dialog's own windows, and the
// answer of a click and of Escape.
#include "win32/dialog_win32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32/text.h"

namespace kq::win32 {
namespace {

using ::testing::Contains;
using testing::read_dialog;
using testing::ShownDialog;
using testing::wait_until;

// The dialog of that title, once both its buttons are there.
ShownDialog find_dialog(const std::string& title) {
  // The first wait uses the default 30-second limit and is checked, so a dialog that never appears
  // is reported here; the null window returned then stops each caller at its ASSERT_NE.
  ShownDialog shown;
  EXPECT_TRUE(wait_until([&] { return (shown.window = FindWindowW(nullptr, widen(title).c_str())) != nullptr; }));
  if (shown.window == nullptr) return shown;
  // This second wait's result is ignored: callers look up the buttons themselves and fail there if
  // they are missing.
  wait_until([&] {
    // Each poll replaces `shown` with a fresh read, so texts from a half-filled dialog are not
    // carried into the next try.
    shown = read_dialog(shown.window);
    return shown.child("Install and restart") != nullptr && shown.child("Later") != nullptr;
  }, std::chrono::seconds(10));
  return shown;
}

MessageDialogSpec update_prompt(const std::string& title) {
  MessageDialogSpec spec;
  spec.title = title;
  spec.message = "Version 0.2.0 of Kestovar Desktop is available.\n\nInstall it now?";
  spec.kind = DialogKind::info;
  spec.buttons.ok_label = "Install and restart";
  spec.buttons.cancel_label = "Later";
  return spec;
}

TEST(TaskDialog, ShowsTheTitleTextAndBothLabelsAndAnswersTheClickedButton) {
  const std::string title = "A new version " + std::to_string(GetCurrentProcessId());
  // run_task_dialog returns only once the dialog is answered, so it runs on another thread while
  // this one finds and clicks the dialog; `title` is captured by reference, and the std::async
  // future waits in its destructor, so `title` outlives that thread.
  auto answer = std::async(std::launch::async, [&] { return run_task_dialog(update_prompt(title)); });
  ShownDialog shown = find_dialog(title);
  ASSERT_NE(shown.window, nullptr);
  EXPECT_THAT(shown.texts, Contains("Version 0.2.0 of Kestovar Desktop is available.\n\nInstall it now?"));
  EXPECT_THAT(shown.texts, Contains("Later"));
  HWND install = shown.child("Install and restart");
  ASSERT_NE(install, nullptr);
  // Posting only queues the click in the dialog thread's queue, and this thread goes on to wait
  // for the answer.
  PostMessageW(install, BM_CLICK, 0, 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), DialogChoice::ok);
}

TEST(TaskDialog, EscapeAnswersCancelThroughTheCallback) {
  const std::string title = "Update prompt " + std::to_string(GetCurrentProcessId());
  std::promise<DialogChoice> reported;
  // Counts calls of the callback: set_value on the same promise a second time would throw, so only
  // the first call reports, and the last check catches any further call.
  std::atomic<int> reports = 0;
  show_message_dialog(update_prompt(title), [&](DialogChoice choice) {
    if (reports++ == 0) reported.set_value(choice);
  });
  // find_dialog pumps this thread's messages while it polls.
  ShownDialog shown = find_dialog(title);
  ASSERT_NE(shown.window, nullptr);
  HWND later = shown.child("Later");
  ASSERT_NE(later, nullptr);
  // Escape goes to the focused-looking button rather than to the dialog window, and must still end
  // in cancel.
  PostMessageW(later, WM_KEYDOWN, VK_ESCAPE, 0);
  auto choice = reported.get_future();
  ASSERT_EQ(choice.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(choice.get(), DialogChoice::cancel);
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace kq::win32
