// The update check at every start: check, ask, download, verify, install and restart.
#pragma once

#include "core/app.h"
#include "core/runtime.h"

namespace kq {

Task check_for_updates(AppHandle app);

}  // namespace kq
