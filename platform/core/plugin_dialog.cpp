#include "plugin_dialog.h"

#include <atomic>
#include <memory>

#include "runtime.h"

namespace kq {

namespace {
struct DialogState {
  ShowNativeDialog show;
};
}  // namespace

Result<void> DialogPlugin::initialize(AppHandle& app, const Json*) {
  app.manage_state(std::make_shared<DialogState>(DialogState{show_}));
  return {};
}

MessageDialogBuilder::MessageDialogBuilder(AppHandle app, std::string message) : app_(std::move(app)) {
  spec_.message = std::move(message);
}

MessageDialogBuilder& MessageDialogBuilder::dialog_title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
MessageDialogBuilder& MessageDialogBuilder::dialog_kind(DialogKind kind) {
  spec_.kind = kind;
  return *this;
}
MessageDialogBuilder& MessageDialogBuilder::dialog_buttons(DialogButtons buttons) {
  spec_.buttons = std::move(buttons);
  return *this;
}

namespace {

// Resumes the waiting task once: with the reported choice, or with the Cancel side when the last
// reference goes unreported (the dialog was never shown). Holds the application weakly: an
// application that is going away resumes nothing.
class PendingAnswer {
 public:
  PendingAnswer(const AppHandle& app, std::coroutine_handle<> waiting, bool* answer)
      : app_(app.downgrade()), waiting_(waiting), answer_(answer) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() { settle(false); }

  void settle(bool answer) {
    if (settled_.exchange(true)) return;
    auto app = AppHandle::upgrade(app_);
    if (!app) return;
    *answer_ = answer;
    async_runtime(*app).schedule([waiting = waiting_] { waiting.resume(); });
  }

 private:
  std::weak_ptr<detail::AppInner> app_;
  std::coroutine_handle<> waiting_;
  bool* answer_;  // in the waiting task's frame, which lives until it is resumed
  std::atomic<bool> settled_{false};
};

}  // namespace

void DialogAnswer::await_suspend(std::coroutine_handle<> waiting) {
  // The task may be resumed, and this awaiter gone, before run_on_main returns: nothing of it is used
  // after the closure has been handed over.
  AppHandle app = app_;
  ShowNativeDialog show = app_state<DialogState>(app).show;
  auto pending = std::make_shared<PendingAnswer>(app, waiting, &answer_);
  app.run_on_main([show = std::move(show), spec = std::move(spec_), pending = std::move(pending)]() mutable {
    show(spec, [pending](DialogChoice choice) { pending->settle(choice == DialogChoice::ok); });
  });
}

MessageDialogBuilder message_dialog(const AppHandle& app, std::string message) {
  return MessageDialogBuilder(app, std::move(message));
}

}  // namespace kq
