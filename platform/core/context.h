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

namespace kq {

using Json = nlohmann::json;

// Facility name -> its settings; a facility without an entry uses its defaults.
using PluginSettings = std::map<std::string, Json>;

struct WindowConfig {
  std::string label;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;                      // created by the framework at start
  std::optional<std::string> content_security_policy;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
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

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetSource> assets;  // served by the app protocol
  std::optional<RgbaIcon> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  PackageInfo package_info;
  PagePattern pattern = PagePattern::plain;
  std::vector<std::string> plugin_page_scripts;
};

}  // namespace kq
