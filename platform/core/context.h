// The application package record that the program hands to the framework, and its parts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "semver.h"
#include "url.h"

namespace kq {

using Json = nlohmann::json;

// Facility name -> its settings; a facility without an entry uses its defaults.
using PluginSettings = std::map<std::string, Json>;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> content_security_policy;
  std::string frontend_dist;
  std::optional<Url> dev_url;  // pages from its origin are local callers
  std::vector<std::string> bundle_icons;
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct RgbaIcon {
  std::vector<std::uint8_t> rgba;  // rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class PagePattern { plain };

class CommandAccess;  // commands.h

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetSource> assets;  // served by the app protocol
  std::optional<RgbaIcon> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  PackageInfo package_info;
  PagePattern pattern = PagePattern::plain;
  // Decides every page call; none refuses them all.
  std::shared_ptr<const CommandAccess> access_check;
  std::vector<std::string> plugin_page_scripts;  // for every frame of every window
};

}  // namespace kq
