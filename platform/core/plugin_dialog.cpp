#include "plugin_dialog.h"

#include <atomic>
#include <memory>

#include "commands.h"
#include "runtime.h"

namespace kq {

namespace {
struct DialogState {
  ShowNativeDialog show;
};

// alert(text) asks for an OK; confirm(text) for OK or Cancel, and yields true for OK. Neither waits in
// the page: alert returns at once, confirm returns a promise.
std::string dialog_page_script() {
  return "(() => {\n  const invoke = " + std::string(page_invoke_function) + ";\n" + R"js(
  const message = (text, buttons) =>
    invoke("plugin:dialog|message", buttons ? { message: text, buttons } : { message: text });
  window.alert = function alert(text) {
    message(arguments.length ? String(text) : "");
  };
  window.confirm = async function confirm(text) {
    return (await message(arguments.length ? String(text) : "", "OkCancel")) === "Ok";
  };
})();
)js";
}

// args: {"message": text, "buttons": "Ok" (the default) or "OkCancel"}; answers "Ok" or "Cancel".
Task<Result<Json>> message_command(CommandCall call) {
  auto message = call.args.find("message");
  if (message == call.args.end() || !message->is_string())
    co_return make_error("the dialog's message must be text", ErrorKind::invalid_input);
  DialogButtons buttons;
  if (auto chosen = call.args.find("buttons"); chosen != call.args.end()) {
    if (*chosen == "OkCancel") {
      buttons = DialogButtons{"OK", "Cancel"};
    } else if (*chosen != "Ok") {
      co_return make_error("the dialog's buttons are \"Ok\" or \"OkCancel\"", ErrorKind::invalid_input);
    }
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  DialogAnswer shown = message_dialog(call.app, message->get<std::string>()).dialog_buttons(std::move(buttons)).show_dialog();
  bool ok = co_await shown;
  co_return Json(ok ? "Ok" : "Cancel");
}

}  // namespace

Result<void> DialogPlugin::initialize(AppHandle& app, const Json*) {
  app.manage_state(std::make_shared<DialogState>(DialogState{show_}));
  KQ_TRY(register_command(app, "dialog", "message", message_command));
  add_page_script(app, dialog_page_script());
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

void MessageDialogBuilder::show_dialog(std::function<void(bool ok)> on_answer) const {
  ShowNativeDialog show = app_state<DialogState>(app_).show;
  auto reported = std::make_shared<std::atomic<bool>>(false);
  app_.run_on_main([show = std::move(show), spec = spec_, on_answer = std::move(on_answer), reported] {
    show(spec, [on_answer, reported](DialogChoice choice) {
      if (!reported->exchange(true) && on_answer) on_answer(choice == DialogChoice::ok);
    });
  });
}

MessageDialogBuilder message_dialog(const AppHandle& app, std::string message) {
  return MessageDialogBuilder(app, std::move(message));
}

}  // namespace kq
