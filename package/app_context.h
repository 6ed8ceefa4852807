// The application package: configuration, package information and what else the program carries.
#pragma once

#include "core/context.h"
#include "package/asset_table.h"

namespace kq {

// Builds the record from the literals the program is built with; a literal that does not convert is a
// fatal error.
AppContext build_app_context(AssetTable assets);

}  // namespace kq
