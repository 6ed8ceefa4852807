/*
 * Tests that build_access_authority yields an authority whose allowed-command map holds exactly
 * the commands of the granted default sets. Each of those commands has one grant, to local pages
 * in the "main" window, and the opener's URL list is the only global scope. The tests also check
 * that each facility's permission manifest carries one allow/deny pair per command, plus its named
 * permissions and a default set in stored order. The expected lists are built here from
 * expected_allowed_commands and allow_ids, so their facility keys and the "plugin:<key>|<command>"
 * form must match the authority's own key format. A last test checks that build_app_context
 * carries the same authority inside an AccessCheck.
 */
#include "package/program_authority.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "core/access_check.h"
#include "core/app.h"
#include "package/app_context.h"
#include "package/embedded_assets.h"

namespace kq {
namespace {

using Names = std::vector<std::string>;

// The name is derived from framework_name, so the expectation follows that constant: a framework
// name "x" gives "x_version".
std::string framework_version_command() { return std::string(framework_name) + "_version"; }

// The allowed commands by facility key, as the three granted default sets give them.
std::map<std::string, Names> expected_allowed_commands() {
  // Keys are bare facility keys, without the "core:" prefix of the manifests. Order inside each
  // list does not matter, because the test sorts the joined keys. The counts are app 8, deep-link
  // 1, event 4, image 5, menu 22, opener 2, path 8, resources 1, tray 12, webview 4 and window 28.
  return {
      {"app", {"bundle_type", "identifier", framework_version_command(), "name", "register_listener",
               "remove_listener", "supports_multiple_windows", "version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  };
}

TEST(AccessAuthority, HoldsThe95GrantsForLocalPagesInMainAndNothingElse) {
  AccessAuthority authority = build_access_authority();
  Names expected_keys;
  for (const auto& [key, commands] : expected_allowed_commands())
    for (const std::string& command : commands) expected_keys.push_back("plugin:" + key + "|" + command);
  // Sorted because the keys read from the authority below are compared in the order its map hands
  // them out.
  std::sort(expected_keys.begin(), expected_keys.end());
  // 8+1+4+5+22+2+8+1+12+4+28 = 95. This guards the table above before it is compared with the
  // authority.
  ASSERT_EQ(expected_keys.size(), 95u);

  Names keys;
  for (const auto& [key, grants] : authority.allowed_commands) {
    keys.push_back(key);
    // Exactly one grant per command, so front() is the whole grant list.
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& grant = grants.front();
    EXPECT_EQ(grant.origin, GrantOrigin::local) << key;
    ASSERT_EQ(grant.window_labels.size(), 1u) << key;
    EXPECT_EQ(grant.window_labels.front().text(), "main") << key;
    EXPECT_TRUE(grant.webview_labels.empty()) << key;
    EXPECT_FALSE(grant.scope_id.has_value()) << key;
  }
  // The keys are collected in iteration order and not sorted, so this equality also proves that
  // the map yields them sorted.
  EXPECT_EQ(keys, expected_keys) << "stored in key order, exactly the commands of the granted default sets";

  EXPECT_TRUE(authority.denied_commands.empty());
  EXPECT_TRUE(authority.command_scopes.empty());
  EXPECT_FALSE(authority.has_app_acl);
  // Only the opener has a global scope. Its allow list is compared below in stored order (mailto,
  // tel, http, https), not sorted.
  ASSERT_EQ(authority.global_scopes.size(), 1u);
  const ScopeLists& opener = authority.global_scopes.at("opener");
  Names allow;
  for (const Json& value : opener.allow) {
    // Each allow value is an object with the single field "url".
    ASSERT_EQ(value.size(), 1u);
    allow.push_back(value.at("url").get<std::string>());
  }
  EXPECT_EQ(allow, (Names{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

// One row per manifest: the facility key, the number of permission entries, the number of distinct
// commands those entries name, and the default set's member ids in stored order.
struct ManifestExpectation {
  std::string facility;
  std::size_t permissions;
  std::size_t commands;
  Names default_set;
};

// Turns command names into permission ids and keeps their order, replacing underscores with
// dashes: "remove_at" gives "allow-remove-at".
Names allow_ids(const Names& commands) {
  Names ids;
  for (std::string c : commands) {
    std::replace(c.begin(), c.end(), '_', '-');
    ids.push_back("allow-" + c);
  }
  return ids;
}

TEST(AccessAuthority, ManifestsHoldEachFacilitysPairsNamedPermissionsAndDefaultSetInStoredOrder) {
  const std::vector<ManifestExpectation> table = {
      {"core", 0, 0,
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app", 32, 16,
       allow_ids({"version", "name", framework_version_command(), "identifier", "bundle_type", "register_listener",
                  "remove_listener", "supports_multiple_windows"})},
      {"core:event", 8, 4, allow_ids({"listen", "unlisten", "emit", "emit_to"})},
      {"core:image", 10, 5, allow_ids({"new", "from_bytes", "from_path", "rgba", "size"})},
      {"core:menu", 44, 22,
       allow_ids({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                  "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                  "is_checked", "set_checked", "set_icon"})},
      {"core:path", 16, 8,
       allow_ids({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"})},
      {"core:resources", 2, 1, allow_ids({"close"})},
      {"core:tray", 24, 12,
       allow_ids({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                  "set_show_menu_on_left_click"})},
      {"core:webview", 36, 18,
       allow_ids({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"})},
      {"core:window", 158, 79,
       allow_ids({"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                  "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                  "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                  "internal_toggle_maximize"})},
      {"deep-link", 8, 4, allow_ids({"get_current"})},
      {"dialog", 10, 3, allow_ids({"message", "save", "open"})},
      {"opener", 7, 3, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", 4, 2, allow_ids({"exit", "restart"})},
      {"updater", 8, 4, allow_ids({"check", "download", "install", "download_and_install"})},
  };
  AccessAuthority authority = build_access_authority();
  Names facilities;
  for (const auto& [name, manifest] : authority.manifests) facilities.push_back(name);
  Names expected_facilities;
  for (const ManifestExpectation& row : table) expected_facilities.push_back(row.facility);
  EXPECT_EQ(facilities, expected_facilities) << "15 manifests in key order, no single-instance";

  std::size_t total = 0;
  for (const ManifestExpectation& row : table) {
    SCOPED_TRACE(row.facility);
    const PermissionManifest& manifest = authority.manifests.at(row.facility);
    // Every manifest's default set has the identifier "default" and an empty description.
    EXPECT_EQ(manifest.default_set.identifier, "default");
    EXPECT_EQ(manifest.default_set.description, "");
    EXPECT_EQ(manifest.default_set.members, row.default_set);
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    total += manifest.permissions.size();

    // The set gathers both allowed and denied commands of every entry, so duplicates collapse. The
    // dialog's allow-ask adds "message" again and still counts once.
    std::set<std::string> commands;
    for (const auto& [id, entry] : manifest.permissions) {
      // The map key must equal the entry's own identifier.
      EXPECT_EQ(entry.identifier, id);
      commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
      commands.insert(entry.denied_commands.begin(), entry.denied_commands.end());
    }
    // One pair per command: "allow-<c>" allows c alone, "deny-<c>" denies it alone ("-" for "_").
    for (const std::string& c : commands) {
      std::string dashed = c;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      ASSERT_TRUE(manifest.permissions.contains("allow-" + dashed)) << c;
      ASSERT_TRUE(manifest.permissions.contains("deny-" + dashed)) << c;
      const PermissionEntry& allow = manifest.permissions.at("allow-" + dashed);
      const PermissionEntry& deny = manifest.permissions.at("deny-" + dashed);
      EXPECT_EQ(allow.allowed_commands, Names{c});
      EXPECT_TRUE(allow.denied_commands.empty() && !allow.scope.allow && !allow.scope.deny) << c;
      EXPECT_EQ(deny.denied_commands, Names{c});
      EXPECT_TRUE(deny.allowed_commands.empty() && !deny.scope.allow && !deny.scope.deny) << c;
    }
    // For the dialog this is message, save and open, which makes 3.
    EXPECT_EQ(commands.size(), row.commands);
  }
  // 32+8+10+44+16+2+24+36+158+8+10+7+4+8 = 367; "core" adds 0.
  EXPECT_EQ(total, 367u);
}

// The dialog's ask and confirm permissions both map onto the single "message" command. The
// opener's default-URL permission carries only a scope, no commands.
TEST(AccessAuthority, NamedPermissionsOfDialogAndOpener) {
  AccessAuthority authority = build_access_authority();
  const auto& dialog = authority.manifests.at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(dialog.at(id).allowed_commands, Names{"message"}) << id;
    EXPECT_TRUE(dialog.at(id).denied_commands.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_TRUE(dialog.at(id).allowed_commands.empty()) << id;
    EXPECT_EQ(dialog.at(id).denied_commands, Names{"message"}) << id;
  }
  const PermissionEntry& urls = authority.manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  ASSERT_TRUE(urls.scope.allow.has_value());
  // Comparing the dump checks both the values and the stored order of the four URL patterns.
  EXPECT_EQ(Json(*urls.scope.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(urls.scope.deny.has_value());
}

TEST(AccessAuthority, TheAppContextCarriesItBehindTheCheck) {
  AppContext context = build_app_context(embedded::asset_table());
  // access_check is held through a base pointer, so dynamic_cast checks that it really is an
  // AccessCheck; 95 and 15 repeat the counts proven above.
  auto* check = dynamic_cast<const AccessCheck*>(context.access_check.get());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->authority().allowed_commands.size(), 95u);
  EXPECT_EQ(check->authority().manifests.size(), 15u);
}

}  // namespace
}  // namespace kq
