/*
 * Serves embedded assets over the app protocol. serve first looks the path up in a size-bounded
 * cache of decoded bytes, and on a miss decodes the file through the asset source. The answer's
 * media type comes from the end of the file name.
 */
#include "asset_protocol.h"

#include <string>
#include <utility>

namespace kq {

std::string_view asset_media_type(std::string_view key) {
  struct Known {
    std::string_view ending;
    std::string_view media_type;
  };
  static constexpr Known known[] = {
      {".html", "text/html"},         {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},  {".map", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},          {".webp", "image/webp"},
      {".woff2", "font/woff2"},       {".wasm", "application/wasm"},
  };
  // Endings are tried in table order and the first match wins, so "app.min.js" gives
  // "text/javascript" and "README" falls through to octet-stream.
  for (const Known& k : known) {
    if (key.ends_with(k.ending)) return k.media_type;
  }
  return "application/octet-stream";
}

AppProtocolResponse AssetProtocol::serve(const AppProtocolRequest& request) {
  if (request.method != "GET") return {405, "text/plain", "method not allowed"};
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    if (auto kept = kept_.find(request.path); kept != kept_.end()) bytes = kept->second;
  }
  if (!bytes) {
    auto decoded = assets_.get(request.path);  // outside the lock: other files are served meanwhile
    if (!decoded) return {404, "text/plain", "not found"};
    bytes = std::make_shared<const std::string>(decoded->begin(), decoded->end());
    std::lock_guard lock(mutex_);
    // A concurrent miss on the same path may already have kept it, and the count check keeps
    // kept_bytes_ equal to the sum of the kept sizes. A file past the bound is still served, only
    // not kept.
    if (!kept_.count(request.path) && kept_bytes_ + bytes->size() <= max_kept_bytes) {
      kept_.emplace(request.path, bytes);
      kept_bytes_ += bytes->size();
    }
  }
  return {200, std::string(asset_media_type(request.path)), {}, std::move(bytes)};
}

}  // namespace kq
