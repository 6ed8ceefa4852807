// The dialog facility: message dialogs whose answer a task awaits.
#pragma once

#include <coroutine>
#include <functional>
#include <optional>
#include <string>

#include "app.h"

namespace kq {

enum class DialogKind { info, warning, error };

// No labels: one OK button with the system's own label. With labels: an OK-side and a Cancel-side button.
struct DialogButtons {
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

struct MessageDialogSpec {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  DialogButtons buttons;
};

// What the system dialog gave: the OK side, or the Cancel side (also Escape, the close box, a failure).
enum class DialogChoice { ok, cancel };

// Shows the dialog on the main thread and reports the choice once, from the main thread; dropping
// `report` unreported counts as the Cancel side.
using ShowNativeDialog = std::function<void(const MessageDialogSpec&, std::function<void(DialogChoice)> report)>;

// Declares the command "plugin:dialog|message" and adds the page script that turns window.alert and
// window.confirm into calls of it.
class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(ShowNativeDialog show) : Plugin("dialog"), show_(std::move(show)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  ShowNativeDialog show_;
};

// The answer of a dialog shown by show_dialog: true for the OK side. A dialog that could not be shown
// counts as the Cancel side. The awaiting task goes on on a worker of the runtime. Await it as a named
// value: g++ 12 destroys the builder's temporaries twice inside a co_await expression.
class DialogAnswer {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting);
  bool await_resume() const noexcept { return answer_; }

 private:
  friend class MessageDialogBuilder;
  DialogAnswer(AppHandle app, MessageDialogSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}
  AppHandle app_;
  MessageDialogSpec spec_;
  bool answer_ = false;
};

class MessageDialogBuilder {
 public:
  MessageDialogBuilder& dialog_title(std::string title);
  MessageDialogBuilder& dialog_kind(DialogKind kind);
  MessageDialogBuilder& dialog_buttons(DialogButtons buttons);
  // Shows the dialog when awaited.
  DialogAnswer show_dialog() const { return DialogAnswer(app_, spec_); }
  // Hands the dialog to the main thread and returns at once: nobody waits for it. `on_answer` gets the
  // choice once (true for the OK side) on the thread that reports it.
  void show_dialog(std::function<void(bool ok)> on_answer) const;

 private:
  friend MessageDialogBuilder message_dialog(const AppHandle& app, std::string message);
  MessageDialogBuilder(AppHandle app, std::string message);
  AppHandle app_;
  MessageDialogSpec spec_;
};

MessageDialogBuilder message_dialog(const AppHandle& app, std::string message);

}  // namespace kq
