#include "plugin_dialog.h"

#include <future>
#include <thread>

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

void MessageDialogBuilder::show_dialog(std::function<void(bool answer)> on_answer) {
  auto choice = std::make_shared<std::promise<DialogChoice>>();
  std::future<DialogChoice> chosen = choice->get_future();
  // The waiting thread: blocks until the system dialog has a result, then answers.
  std::thread([chosen = std::move(chosen), on_answer = std::move(on_answer)]() mutable {
    bool answer = false;  // a dialog that was never shown counts as the Cancel side
    try {
      answer = chosen.get() == DialogChoice::ok;
    } catch (const std::future_error&) {
    }
    on_answer(answer);
  }).detach();

  ShowNativeDialog show = app_state<DialogState>(app_).show;
  app_.run_on_main([show, spec = spec_, choice] {
    auto once = std::make_shared<std::once_flag>();
    show(spec, [choice, once](DialogChoice c) { std::call_once(*once, [&] { choice->set_value(c); }); });
  });
}

MessageDialogBuilder message_dialog(const AppHandle& app, std::string message) {
  return MessageDialogBuilder(app, std::move(message));
}

}  // namespace kq
