// The framework's app protocol over the embedded assets.
#pragma once

#include <string_view>

#include "assets.h"
#include "window_system.h"

namespace kq {

// The media type of a file by the ending of its name; "application/octet-stream" for one not known.
std::string_view asset_media_type(std::string_view key);

// A GET of a key gives the file with its media type; any other path 404, any other method 405.
AppProtocolResponse serve_asset(const AssetSource& assets, const AppProtocolRequest& request);

}  // namespace kq
