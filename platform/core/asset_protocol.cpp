#include "asset_protocol.h"

#include <string>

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
  for (const Known& k : known) {
    if (key.ends_with(k.ending)) return k.media_type;
  }
  return "application/octet-stream";
}

AppProtocolResponse serve_asset(const AssetSource& assets, const AppProtocolRequest& request) {
  if (request.method != "GET") return {405, "text/plain", "method not allowed"};
  auto bytes = assets.get(request.path);
  if (!bytes) return {404, "text/plain", "not found"};
  return {200, std::string(asset_media_type(request.path)), std::string(bytes->begin(), bytes->end())};
}

}  // namespace kq
