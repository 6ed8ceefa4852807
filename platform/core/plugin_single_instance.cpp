#include "plugin_single_instance.h"

namespace kq {

Result<void> SingleInstancePlugin::initialize(AppHandle&, const Json*) { return {}; }

}  // namespace kq
