// The application package: configuration, package information and what else the program carries.
#pragma once

#include "core/context.h"
#ifndef _WIN32
#include "package/asset_table.h"
#endif

namespace kq {

// Builds the record from the literals the program is built with; a literal that does not convert is a
// fatal error.
#ifdef _WIN32
// The Windows cross-build has no Brotli decoder (Debian ships none for mingw), so no embedded assets.
AppContext build_app_context();
#else
AppContext build_app_context(AssetTable assets);
#endif

}  // namespace kq
