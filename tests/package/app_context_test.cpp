/*
 * Tests that build_app_context, given the embedded asset table, fills in the app configuration,
 * the plugin settings for deep links and the updater, and a package record whose version matches
 * the configured version string.
 */
#include "package/app_context.h"

#include <gtest/gtest.h>
#include <kq/site_settings.h>
#include <kq/version.h>

#include "core/url.h"
#include "package/embedded_assets.h"

namespace kq {
namespace {

TEST(AppContext, ConfigurationRecord) {
  AppContext context = build_app_context(embedded::asset_table());
  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Kestovar Desktop");
  // The version comes from the program_version constant, not from a literal, so the test follows
  // the build.
  EXPECT_EQ(config.version, program_version);
  EXPECT_EQ(config.identifier, "com.kestovar.desktop");
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_FALSE(config.dev_url.has_value());
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
}

TEST(AppContext, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const PluginSettings& plugins = build_app_context(embedded::asset_table()).config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["kestovardesktop"]}})");

  const Json& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 3u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  // The endpoint is checked against site::home_url's scheme and host rather than a fixed string,
  // so one test covers builds with different home URLs.
  auto endpoint = Url::parse(updater.at("endpoints").at(0).get<std::string>());
  ASSERT_TRUE(endpoint.ok());
  auto home = Url::parse(site::home_url);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(endpoint->path(), "/desktop/updates/latest.json");
  EXPECT_EQ(endpoint->scheme(), home->scheme()) << "the product build says https, the local one http";
  EXPECT_EQ(endpoint->host(), home->host());
  // Only the key's length is checked; its content is not.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
}

TEST(AppContext, PackageInfoCarriesTheSameVersion) {
  AppContext context = build_app_context(embedded::asset_table());
  const PackageInfo& info = context.package_info;
  EXPECT_EQ(info.name, "Kestovar Desktop");
  // The parsed version printed back must equal the configuration string. The parts below fix it at
  // 0.1.1 with no pre-release or build tag.
  EXPECT_EQ(info.version.to_string(), context.config.version);
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 1u);
  EXPECT_EQ(info.version.patch, 1u);
  EXPECT_TRUE(info.version.pre_release.empty());
  EXPECT_TRUE(info.version.build.empty());
  EXPECT_EQ(info.authors, "Kestovar");
  EXPECT_EQ(info.description, "Kestovar Desktop");
  EXPECT_EQ(info.package_name, "kestovar-desktop");
  EXPECT_FALSE(context.default_window_icon.has_value());
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_TRUE(context.plugin_page_scripts.empty());
}

}  // namespace
}  // namespace kq
