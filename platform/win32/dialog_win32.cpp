/*
 * Shows a message in a Windows task dialog and reports which button closed it. With an ok label
 * the dialog gets custom OK and Cancel buttons, otherwise the stock OK button alone; the spec's
 * kind picks the icon. The dialog runs on one detached thread, and a second detached thread waits
 * for its choice and calls the report there.
 */
#include "dialog_win32.h"

#include <windows.h>
#include <commctrl.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "text.h"

namespace kq::win32 {

DialogChoice run_task_dialog(const MessageDialogSpec& spec) {
  std::wstring title = widen(spec.title);
  std::wstring message = widen(spec.message);
  std::wstring ok_label = widen(spec.buttons.ok_label.value_or(""));
  std::wstring cancel_label = widen(spec.buttons.cancel_label.value_or("Cancel"));
  std::vector<TASKDIALOG_BUTTON> buttons;
  if (spec.buttons.ok_label) {
    buttons.push_back({IDOK, ok_label.c_str()});
    buttons.push_back({IDCANCEL, cancel_label.c_str()});
  }

  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = title.c_str();
  config.pszContent = message.c_str();
  config.pszMainIcon = spec.kind == DialogKind::error     ? TD_ERROR_ICON
                       : spec.kind == DialogKind::warning ? TD_WARNING_ICON
                                                          : TD_INFORMATION_ICON;
  if (buttons.empty()) {
    config.dwCommonButtons = TDCBF_OK_BUTTON;
  } else {
    config.pButtons = buttons.data();
    config.cButtons = static_cast<UINT>(buttons.size());
    config.nDefaultButton = IDOK;
  }
  int pressed = 0;
  // A dialog that cannot be shown counts as cancel, as does closing it with Escape or the close
  // box, which the cancellation flag allows and which gives IDCANCEL.
  if (FAILED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) return DialogChoice::cancel;
  return pressed == IDOK ? DialogChoice::ok : DialogChoice::cancel;
}

void show_message_dialog(const MessageDialogSpec& spec, std::function<void(DialogChoice)> report) {
  std::promise<DialogChoice> closed;
  std::future<DialogChoice> choice = closed.get_future();
  // The spec is captured by value, so the caller's copy may go away before the dialog closes.
  std::thread([spec, closed = std::move(closed)]() mutable { closed.set_value(run_task_dialog(spec)); }).detach();
  std::thread([choice = std::move(choice), report = std::move(report)]() mutable { report(choice.get()); }).detach();
}

}  // namespace kq::win32
