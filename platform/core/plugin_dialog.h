// The dialog facility: message dialogs whose answer reaches a callback on a thread of its own.
#pragma once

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

// Shows the dialog on the main thread; the choice is reported once, from any thread.
using ShowNativeDialog = std::function<void(const MessageDialogSpec&, std::function<void(DialogChoice)> report)>;

class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(ShowNativeDialog show) : Plugin("dialog"), show_(std::move(show)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  ShowNativeDialog show_;
};

class MessageDialogBuilder {
 public:
  MessageDialogBuilder& dialog_title(std::string title);
  MessageDialogBuilder& dialog_kind(DialogKind kind);
  MessageDialogBuilder& dialog_buttons(DialogButtons buttons);
  // Returns at once. The answer (true for the OK side) reaches the callback once, on a thread of its own.
  void show_dialog(std::function<void(bool answer)> on_answer);

 private:
  friend MessageDialogBuilder message_dialog(const AppHandle& app, std::string message);
  MessageDialogBuilder(AppHandle app, std::string message);
  AppHandle app_;
  MessageDialogSpec spec_;
};

MessageDialogBuilder message_dialog(const AppHandle& app, std::string message);

}  // namespace kq
