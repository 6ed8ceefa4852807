/*
 * Assembles the AppContext the program starts from. It combines fixed product settings (including
 * the deep-link scheme and the updater's endpoint, key and install mode), the asset table handed
 * in, and package information. It also holds a shared, read-only access check built from the
 * program's access authority. The version is parsed as SemVer before the context is returned, and
 * text that does not parse ends the program through fatal.
 */
#include "package/app_context.h"

#include <kq/site_settings.h>
#include <kq/version.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/access_check.h"
#include "core/fatal.h"
#include "package/program_authority.h"
#ifdef _WIN32
#include "win32/default_icon.h"
#endif

namespace kq {

namespace {

AppConfig build_config() {
  AppConfig config;
  config.product_name = "Kestovar Desktop";
  config.version = std::string(program_version);
  config.identifier = "com.kestovar.desktop";
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins.emplace("deep-link", Json{{"desktop", Json{{"schemes", Json::array({"kestovardesktop"})}}}});
  // The endpoint list holds one entry, and both it and the public key are copied from the site
  // settings, so the updater checks the same server the rest of the build names.
  config.plugins.emplace("updater", Json{{"endpoints", Json::array({std::string(site::update_endpoint)})},
                                         {"pubkey", std::string(site::updater_pubkey)},
                                         {"windows", Json{{"installMode", "passive"}}}});
  return config;
}

SemVer package_version(const char* text) {
#ifdef KQ_FAULT_INJECTION
  // Only in builds with KQ_FAULT_INJECTION does this environment variable replace the version
  // text, which lets a test reach the fatal path below with a bad version.
  if (const char* fault = std::getenv("KQ_FAULT_PACKAGE_VERSION")) text = fault;
#endif
  auto version = SemVer::parse(text);
  if (!version) fatal("invalid package version \"" + std::string(text) + "\": " + version.error().message);
  return std::move(version).value();
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  context.config = build_config();
  context.assets = std::make_unique<AssetTable>(std::move(assets));
#ifdef _WIN32
  context.default_window_icon = win32::load_default_window_icon();
#endif
  context.package_info.name = "Kestovar Desktop";
  context.package_info.version = package_version(std::string(program_version).c_str());
  context.package_info.authors = "Kestovar";
  context.package_info.description = "Kestovar Desktop";
  context.package_info.package_name = "kestovar-desktop";
  // Built once per context and held as shared const, so every holder of the pointer sees the same
  // rules and none can change them.
  context.access_check = std::make_shared<const AccessCheck>(build_access_authority());
  return context;
}

}  // namespace kq
