// The update check at every start: check, ask, download, verify, install and restart.
#pragma once

#include "core/app.h"
#include "core/runtime.h"

#include <string>

namespace kq {

Task<> check_for_updates(AppHandle app);

// The prompt's text: the offered version, the running one and the release notes.
std::string update_prompt_text(const std::string& offered, const std::string& running, const std::string& notes);

}  // namespace kq
