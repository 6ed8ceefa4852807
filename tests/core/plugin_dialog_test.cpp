/*
 * Tests message dialogs end to end, in an app built over the fake window system. A DialogPlugin is
 * given a function that records the spec it is shown and then reports one choice, reports twice,
 * keeps the report callback for later, or drops it. A task spawned on the app builds the dialog
 * and either awaits the answer or hands over a callback. Meanwhile the test thread pumps the fake
 * window system's queue until the answer arrives. The spec's title, message, kind and button
 * labels are then checked as they reached the plugin.
 */
#include "core/plugin_dialog.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "core/runtime.h"
#include "fake_window_system.h"

namespace kq {
namespace {

using testing::FakeWindowLog;
using testing::FakeWindowSystem;

// What the system dialog does with the report: choose a side, or drop it unreported.
using FakeDialog = std::function<void(const MessageDialogSpec&, std::function<void(DialogChoice)>)>;

// Filled in by the plugin's function when the dialog is shown, and held by shared_ptr by both the
// test and the plugin; empty means the dialog was never shown.
struct Asked {
  std::optional<MessageDialogSpec> spec;
};

// Both fields start true, so the false values the test expects can only come from the task itself.
struct Answered {
  bool answer = true;
  bool resumed_on_main_thread = true;
};

Task<> ask(AppHandle app, std::promise<Answered>* done) {
  Answered answered;
  DialogAnswer shown = message_dialog(app, "Install?")
                           .dialog_title("Update available")
                           .dialog_kind(DialogKind::warning)
                           .dialog_buttons(DialogButtons{"Install and restart", "Later"})
                           .show_dialog();
  // Suspends the task until the dialog reports; it resumes with true for the OK side and false for
  // Cancel or for a dialog that dropped its report.
  answered.answer = co_await shown;
  // Records the thread the task resumed on; the test expects a worker here, not the main thread.
  answered.resumed_on_main_thread = app.on_main_thread();
  // Set last, so the test reads both fields only after the task has filled them.
  done->set_value(answered);
}

TEST(MessageDialog, TheAwaitingTaskGetsTheChoiceOnAWorker) {
  struct Case {
    const char* what;
    FakeDialog dialog;
    bool answer;
  };
  const Case cases[] = {
      {"the OK side", [](const MessageDialogSpec&, auto report) { report(DialogChoice::ok); }, true},
      {"the Cancel side", [](const MessageDialogSpec&, auto report) { report(DialogChoice::cancel); }, false},
      {"only the first report counts",
       [](const MessageDialogSpec&, auto report) {
         report(DialogChoice::cancel);
         report(DialogChoice::ok);
       },
       false},
      {"a dialog that could not be shown", [](const MessageDialogSpec&, auto) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<FakeWindowLog>();
    auto system = std::make_unique<FakeWindowSystem>(log);
    FakeWindowSystem* windows = system.get();
    auto asked = std::make_shared<Asked>();
    AppBuilder builder;
    // Each case's dialog function is copied into a wrapper, which records the spec before passing
    // the report on.
    builder.add_plugin(std::make_unique<DialogPlugin>([asked, dialog = c.dialog](const MessageDialogSpec& spec, auto report) {
      asked->spec = spec;
      dialog(spec, std::move(report));
    }));
    auto app = build_app(std::move(builder), AppContext(), std::move(system), {"/p"});
    ASSERT_TRUE(app.ok());
    std::promise<Answered> done;
    auto answered = done.get_future();
    // The task only starts its work here; the dialog reaches the plugin when the loop below pumps
    // the main thread's queue.
    spawn_task(app->handle(), ask(app->handle(), &done));
    // The dialog is shown from the main thread's queue.
    for (int i = 0; i < 10000 && answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
      // A pump that ran nothing returns 0, so the loop sleeps 1 ms instead of spinning; 10000
      // rounds bound the wait to about ten seconds of idle pumping.
      if (windows->pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The future is polled with a zero wait, so a task that never answered fails here instead of
    // blocking the test.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Answered got = answered.get();
    EXPECT_EQ(got.answer, c.answer);
    // The awaiting task resumes on a worker, not the main thread, whichever choice was made.
    EXPECT_FALSE(got.resumed_on_main_thread);
    ASSERT_TRUE(asked->spec.has_value());
    EXPECT_EQ(asked->spec->title, "Update available");
    EXPECT_EQ(asked->spec->message, "Install?");
    EXPECT_EQ(asked->spec->kind, DialogKind::warning);
    EXPECT_EQ(asked->spec->buttons.ok_label, "Install and restart");
    EXPECT_EQ(asked->spec->buttons.cancel_label, "Later");
  }
}

// A dialog shown without awaiting it: the task ends at once, and the callback still gets the one choice.
TEST(MessageDialog, AHandedOverDialogIsWaitedForByNobody) {
  auto log = std::make_shared<FakeWindowLog>();
  auto system = std::make_unique<FakeWindowSystem>(log);
  FakeWindowSystem* windows = system.get();
  // Keeps the plugin's report callback, so the test can answer the dialog after the task has
  // already ended.
  auto held = std::make_shared<std::function<void(DialogChoice)>>();
  auto asked = std::make_shared<Asked>();
  AppBuilder builder;
  builder.add_plugin(std::make_unique<DialogPlugin>([held, asked](const MessageDialogSpec& spec, auto report) {
    asked->spec = spec;
    *held = std::move(report);
  }));
  auto app = build_app(std::move(builder), AppContext(), std::move(system), {"/p"});
  ASSERT_TRUE(app.ok());
  std::vector<bool> answers;
  std::promise<void> ended;
  // The coroutine lambda captures nothing and keeps only its parameters; answers and ended live on
  // the test's stack, which outlasts the task.
  auto task = [](AppHandle app, std::vector<bool>* answers, std::promise<void>* ended) -> Task<> {
    message_dialog(app, "The update could not be installed: x")
        .dialog_title("Update failed")
        .dialog_kind(DialogKind::error)
        .show_dialog([answers](bool ok) { answers->push_back(ok); });
    // Reached before any choice exists, because show_dialog with a callback does not suspend the
    // task.
    ended->set_value();
    co_return;
  };
  auto finished = ended.get_future();
  spawn_task(app->handle(), task(app->handle(), &answers, &ended));
  // The task must end within ten seconds without any pumping, since it waits for nothing.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Pumps until the plugin has been handed the report callback.
  for (int i = 0; i < 10000 && !*held; ++i) {
    if (windows->pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(*held) << "the dialog was shown";
  EXPECT_EQ(asked->spec->title, "Update failed");
  // The callback has not run yet, because nothing has been reported.
  EXPECT_TRUE(answers.empty());
  (*held)(DialogChoice::ok);
  (*held)(DialogChoice::cancel);
  // The second report, cancel, is dropped; the callback sees only the first choice.
  EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace kq
