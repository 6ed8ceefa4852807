/*
 * Tests the command access check built from the program's authority. It covers which commands
 * local and remote pages in which windows may call, how grants match webview and window labels,
 * and how a deny entry overrides grants. It also checks that the scopes of matching grants come
 * before the facility's own, and that the opener's URL scope admits or refuses links. resolve and
 * the small call lambdas build page callers whose page and origin URLs are the same.
 */
#include "core/access_check.h"

#include <gtest/gtest.h>
#include <kq/site_settings.h>

#include "package/program_authority.h"

namespace kq {
namespace {

constexpr const char* local_page = "kq://localhost/index.html";

// Passes the window label twice, as window and as webview label, so each label case here reaches
// both matchers at once.
std::optional<CommandScope> resolve(const AccessCheck& check, std::string_view command, std::string url, bool local,
                                    std::string window) {
  PageCaller caller{url, true, window, window, url};
  return check.check(CommandRequest{command, caller, local});
}

TEST(AccessCheck, GrantsOnlyTheCapabilitysCommandsToLocalPagesInMain) {
  AccessCheck check(build_access_authority());
  struct Case {
    const char* command;
    bool local;
    const char* window;
    bool accepted;
  };
  const Case cases[] = {
      // The home page is remote: nothing, the page scripts' commands included.
      {"plugin:window|title", false, "main", false},
      {"plugin:dialog|message", false, "main", false},
      {"plugin:opener|open_url", false, "main", false},
      {"plugin:deep-link|get_current", false, "main", false},
      // A local page in "main": the 95 keys and nothing else.
      {"plugin:window|title", true, "main", true},
      {"plugin:opener|open_url", true, "main", true},
      {"plugin:deep-link|get_current", true, "main", true},
      {"plugin:app|kq_version", true, "main", true},
      {"plugin:window|close", true, "main", false},
      {"plugin:dialog|message", true, "main", false},
      {"plugin:process|restart", true, "main", false},
      {"plugin:updater|check", true, "main", false},
      {"plugin:opener|open_path", true, "main", false},
      // Labels match whole and case-sensitively.
      {"plugin:window|title", true, "Main", false},
      {"plugin:window|title", true, "main2", false},
      {"plugin:window|title", true, "xmain", false},
      {"plugin:window|title", true, "", false},
      // Keys are whole texts, byte for byte.
      {"plugin:window|title ", true, "main", false},
      {"plugin:Window|title", true, "main", false},
      {"plugin:window|", true, "main", false},
      {"plugin:window", true, "main", false},
      // Outside "plugin:" only the program's own commands, of which it declares none: local callers pass.
      {"title", true, "main", true},
      {"title", false, "main", false},
  };
  for (const Case& c : cases) {
    auto scope = resolve(check, c.command, std::string(c.local ? local_page : site::home_url), c.local, c.window);
    EXPECT_EQ(scope.has_value(), c.accepted) << c.command << (c.local ? " locally" : " remotely") << " in "
                                             << c.window;
  }
}

TEST(AccessCheck, GrantsMatchTheWebViewLabelBeforeTheWindowLabel) {
  AccessAuthority authority;
  CommandGrant grant;
  grant.webview_labels.push_back(GlobPattern::compile("panel-*").value());
  grant.window_labels.push_back(GlobPattern::compile("main").value());
  authority.allowed_commands["plugin:window|title"].push_back(std::move(grant));
  AccessCheck check(std::move(authority));
  auto call = [&](std::string window, std::string webview) {
    PageCaller caller{local_page, true, std::move(window), std::move(webview), local_page};
    return check.check(CommandRequest{"plugin:window|title", caller, true}).has_value();
  };
  // Either label is enough: panel-1 matches through the webview glob and main through the window
  // glob. The glob is case-sensitive, so Panel-1 does not match panel-*.
  EXPECT_TRUE(call("other", "panel-1"));
  EXPECT_TRUE(call("main", "other"));
  EXPECT_FALSE(call("other", "other"));
  EXPECT_FALSE(call("other", "Panel-1"));
}

TEST(AccessCheck, ADeniedCommandIsRefusedWhateverTheGrants) {
  AccessAuthority authority = build_access_authority();
  CommandGrant deny;
  deny.window_labels.push_back(GlobPattern::compile("elsewhere").value());
  // The deny entry lists only the window elsewhere, yet the caller in main is still refused, so
  // the entry's presence alone blocks the command.
  authority.denied_commands["plugin:window|title"].push_back(std::move(deny));
  AccessCheck check(std::move(authority));
  EXPECT_FALSE(resolve(check, "plugin:window|title", local_page, true, "main"));
  // Commands without a deny entry keep their grants.
  EXPECT_TRUE(resolve(check, "plugin:window|theme", local_page, true, "main"));
}

TEST(AccessCheck, AnAcceptedCallCarriesTheScopesOfItsGrantsThenOfItsFacility) {
  AccessCheck program(build_access_authority());
  auto open_url = resolve(program, "plugin:opener|open_url", local_page, true, "main");
  ASSERT_TRUE(open_url.has_value());
  EXPECT_EQ(Json(open_url->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(open_url->deny.empty());
  auto title = resolve(program, "plugin:window|title", local_page, true, "main");
  ASSERT_TRUE(title.has_value());
  EXPECT_TRUE(title->allow.empty() && title->deny.empty());

  AccessAuthority authority = build_access_authority();
  // Two added scope entries that the grants below refer to by these ids.
  authority.command_scopes[7] = ScopeLists{{Json{{"url", "ftp://*"}}}, {Json{{"url", "https://blocked/*"}}}};
  authority.command_scopes[8] = ScopeLists{{Json{{"url", "gopher://*"}}}, {Json{{"url", "mailto:*"}}}};
  authority.allowed_commands.at("plugin:opener|open_url").front().scope_id = 7;
  // A grant for another window: its scope is not the caller's.
  CommandGrant elsewhere;
  elsewhere.window_labels.push_back(GlobPattern::compile("elsewhere").value());
  elsewhere.scope_id = 8;
  authority.allowed_commands.at("plugin:opener|open_url").push_back(std::move(elsewhere));
  AccessCheck scoped(std::move(authority));
  auto both = resolve(scoped, "plugin:opener|open_url", local_page, true, "main");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(Json(both->allow).dump(),
            R"([{"url":"ftp://*"},{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  // Only grant 7's deny value is present, because the facility's own deny list is empty, as shown
  // above.
  EXPECT_EQ(Json(both->deny).dump(), R"([{"url":"https://blocked/*"}])");
}

TEST(UrlScope, TheOpenersScopeLetsWebMailAndTelephoneLinksThrough) {
  AccessCheck check(build_access_authority());
  auto scope = resolve(check, "plugin:opener|open_url", local_page, true, "main");
  ASSERT_TRUE(scope.has_value());
  struct Case {
    const char* url;
    bool allowed;
  };
  // Matching is case-sensitive and starts at the first character: upper-case HTTPS, an extra
  // leading letter, javascript:, file: and the program's own scheme are all refused.
  const Case cases[] = {
      {"https://example.com/", true},  {"http://example.com/a?b", true}, {"mailto:someone@example.com", true},
      {"tel:+15550100", true},         {"ftp://example.com/", false},    {"file:///etc/passwd", false},
      {"HTTPS://example.com/", false}, {"javascript:alert(1)", false},   {"kestovardesktop://x", false},
      {"xhttps://example.com/", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_scope_allows(*scope, c.url), c.allowed) << c.url;
}

TEST(UrlScope, DenyValuesComeFirstAndAnUnreadableDenyRefusesEverything) {
  CommandScope scope{{Json{{"url", "https://*"}}}, {Json{{"url", "https://blocked.example/*"}}}};
  EXPECT_TRUE(url_scope_allows(scope, "https://example.com/"));
  EXPECT_FALSE(url_scope_allows(scope, "https://blocked.example/x"));

  // A deny value that cannot be read, here an unclosed bracket, refuses every URL, even one the
  // allow list admits.
  EXPECT_FALSE(url_scope_allows(CommandScope{{Json{{"url", "https://*"}}}, {Json{{"url", "https://[oops"}}}},
                                "https://example.com/"));
  // Allow values without a url key, or given as bare strings, admit nothing.
  EXPECT_FALSE(url_scope_allows(CommandScope{{Json{{"path", "https://*"}}, Json("https://*")}, {}},
                                "https://example.com/"));
  // An empty scope admits nothing.
  EXPECT_FALSE(url_scope_allows(CommandScope{}, "https://example.com/"));
}

}  // namespace
}  // namespace kq
