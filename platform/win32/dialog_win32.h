// Message dialogs as task dialogs without an owner window.
#pragma once

#include <functional>

#include "core/plugin_dialog.h"

namespace kq::win32 {

// Blocks until the dialog closes. With labels, the OK-side and Cancel-side buttons carry them; Escape
// and the close box answer Cancel, as does a dialog that cannot be shown.
DialogChoice run_task_dialog(const MessageDialogSpec& spec);

// Returns at once: one thread shows the dialog, another waits for its result and reports it.
void show_message_dialog(const MessageDialogSpec& spec, std::function<void(DialogChoice)> report);

}  // namespace kq::win32
