// The framework's app protocol over the embedded assets.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "assets.h"
#include "window_system.h"

namespace kq {

// The media type of a file by the ending of its name; "application/octet-stream" for one not known.
std::string_view asset_media_type(std::string_view key);

// A GET of a key gives the file with its media type; any other path 404, any other method 405. Each file
// is decoded once and its bytes kept (up to a bound), shared by every answer: a burst of fetches of one
// large file costs one decode and one copy of it. Thread-safe.
class AssetProtocol {
 public:
  explicit AssetProtocol(const AssetSource& assets) : assets_(assets) {}
  AppProtocolResponse serve(const AppProtocolRequest& request);

  static constexpr std::size_t max_kept_bytes = 64u << 20;

 private:
  const AssetSource& assets_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace kq
