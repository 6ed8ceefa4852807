/*
 * Tests the deep-link path from a raw link to window operations. The pure helpers come first:
 * deep_link_target maps a link onto the home URL, and the payload reader and writer turn link
 * lists into and out of a JSON array. The Shell fixture then builds an app holding only the
 * deep-link plugin over a FakeWindowSystem that logs each window call. Later tests compare that
 * log with the exact navigate, unminimize and focus sequence that a launch produces.
 */
#include <gtest/gtest.h>
#include <kq/site_settings.h>

#include "core/plugin_deep_link.h"
#include "fake_window_system.h"
#include "src/second_launch.h"
#include "src/shell.h"

namespace kq {
namespace {

using testing::FakeWindowLog;
using testing::FakeWindowSystem;

// Every expected target is built from this string, so the table follows whatever home URL the site
// settings give.
const std::string home(site::home_url);

TEST(DeepLinkTarget, TheLinksQueryGoesOnTheHomeUrl) {
  struct Case {
    const char* link;
    std::optional<std::string> target;
  };
  // Per the cases: the scheme matches in any letter case, with or without //. The link's host,
  // path and fragment are dropped, its query goes on the home URL (a bare ? is kept) and an
  // apostrophe becomes %27. Any other scheme gives nullopt, including a longer one that shares the
  // prefix.
  const Case cases[] = {
      {"kestovardesktop://auth-callback?code=abc", home + "?code=abc"},
      {"kestovardesktop://auth-callback?code=abc#x", home + "?code=abc"},
      {"kestovardesktop://other/path?code=abc", home + "?code=abc"},
      {"kestovardesktop://auth-callback", home},
      {"kestovardesktop://auth-callback?", home + "?"},
      {"KESTOVARDESKTOP://auth-callback?code=1", home + "?code=1"},
      {"kestovardesktop://auth-callback?error_description=Access%20denied&x=a+b", home + "?error_description=Access%20denied&x=a+b"},
      {"kestovardesktop://auth-callback?state=it's", home + "?state=it%27s"},
      {"kestovardesktop:auth-callback?code=opaque", home + "?code=opaque"},
      {"https://kestovar.example/desktop/?code=abc", std::nullopt},
      {"kestovardesktop2://auth-callback?code=abc", std::nullopt},
  };
  auto home_url = Url::parse(home).value();
  for (const auto& c : cases) {
    auto link = Url::parse(c.link);
    ASSERT_TRUE(link.ok()) << c.link;
    auto target = deep_link_target(home_url, *link);
    EXPECT_EQ(target ? std::optional<std::string>(target->href()) : std::nullopt, c.target) << c.link;
  }
}

TEST(DeepLinkPayload, OnlyAnArrayOfUrlStringsIsRead) {
  struct Case {
    const char* payload;
    std::optional<std::size_t> links;
  };
  // A payload is accepted only as one whole JSON array of strings that each parse as a URL, with
  // whitespace around it allowed; any URL scheme passes. A non-string element, trailing text, a
  // second array, an object, a bare string, empty input or an unclosed array gives nullopt.
  const Case cases[] = {
      {"[]", 0},
      {"[\"kestovardesktop://auth-callback?code=1\"]", 1},
      {" \t\r\n[ \"kestovardesktop://a\" ,\n\"https://b.example/\" ] \n", 2},
      {"[\"kestovardesktop://a\", \"not a url\"]", std::nullopt},
      {"[\"kestovardesktop://a\", 5]", std::nullopt},
      {"[\"kestovardesktop://a\"] x", std::nullopt},
      {"[\"kestovardesktop://a\"][]", std::nullopt},
      {"{\"url\": \"kestovardesktop://a\"}", std::nullopt},
      {"\"kestovardesktop://a\"", std::nullopt},
      {"", std::nullopt},
      {"[\"kestovardesktop://a\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto links = read_deep_link_payload(c.payload);
    EXPECT_EQ(links ? std::optional<std::size_t>(links->size()) : std::nullopt, c.links) << c.payload;
  }
}

TEST(DeepLinkPayload, EmittedFormIsACompactJsonArray) {
  std::vector<Url> links{Url::parse("kestovardesktop://auth-callback?code=a\"b").value()};
  // The expected text has no spaces, and the link's double quote appears as %22, so the JSON
  // string holds no escape.
  EXPECT_EQ(deep_link_payload(links), R"(["kestovardesktop://auth-callback?code=a%22b"])");
}

// An application with the deep-link facility and the window "main" on a screenless backend.
struct Shell {
  // Shared with the FakeWindowSystem, which appends each window call here; tests read and clear it
  // directly.
  std::shared_ptr<FakeWindowLog> log = std::make_shared<FakeWindowLog>();
  std::vector<std::string> registered;
  std::string failing_scheme;
  std::optional<App> app;

  // The default settings configure the single scheme kestovardesktop; a null Json skips the
  // is_null branch below and leaves the deep-link plugin unconfigured.
  explicit Shell(std::vector<std::string> args, Json settings = Json::parse(R"({"desktop":{"schemes":["kestovardesktop"]}})")) {
    AppBuilder builder;
    // The callback captures this, so a Shell must stay where it was built for as long as the app
    // may register schemes.
    builder.add_plugin(std::make_unique<DeepLinkPlugin>([this](const std::string& scheme, const std::string&) -> Result<void> {
      if (scheme == failing_scheme) return make_error("registry is read-only");
      registered.push_back(scheme);
      return {};
    }));
    AppContext context;
    context.config.identifier = "com.kestovar.desktop";
    if (!settings.is_null()) context.config.plugins["deep-link"] = settings;
    auto built = build_app(std::move(builder), std::move(context), std::make_unique<FakeWindowSystem>(log), args);
    app.emplace(std::move(built).value());
  }

  AppHandle handle() { return app->handle(); }

  void open_main_window() {
    AppHandle h = handle();
    // Held weakly here, so that the test's application is freed at its end.
    listen_event(h, std::string(deep_link_event), [weak = h.downgrade()](const Event& e) {
      if (auto app = AppHandle::upgrade(weak)) on_deep_link_event(*app, e);
    });
    auto builder = new_window_builder(h, "main", Url::parse(home).value());
    ASSERT_TRUE(build_window(builder).ok());
    // Drops the create call, so each test's expected log starts with what happens after the window
    // exists.
    log->calls.clear();
  }
};

// A link is captured only when it follows the program path as the sole argument and uses a
// configured scheme. Otherwise launch_urls still succeeds but holds an empty optional.
TEST(LaunchLink, CapturedOnlyWhenItIsTheOneArgumentOfAConfiguredScheme) {
  const std::string link = "kestovardesktop://auth-callback?code=abc";
  struct Case {
    std::vector<std::string> args;
    bool captured;
  };
  const Case cases[] = {
      {{"/opt/kestovar", link}, true},
      {{"/opt/kestovar", link, "more"}, false},
      {{"/opt/kestovar"}, false},
      {{"/opt/kestovar", "https://kestovar.example/desktop/"}, false},
      {{"/opt/kestovar", "not a url"}, false},
  };
  for (const auto& c : cases) {
    Shell shell(c.args);
    auto links = launch_urls(shell.handle());
    ASSERT_TRUE(links.ok());
    EXPECT_EQ(links->has_value(), c.captured) << c.args.size();
  }
  Shell unconfigured({"/opt/kestovar", link}, Json());
  EXPECT_FALSE(launch_urls(unconfigured.handle())->has_value());
}

TEST(SchemeRegistration, StopsAtTheFirstFailure) {
  Shell shell({"/opt/kestovar"}, Json::parse(R"({"desktop":{"schemes":["first","second","third"]}})"));
  shell.failing_scheme = "second";
  // Registration follows the configured order and returns the first error unchanged, so only first
  // is recorded and third is never tried.
  auto result = register_url_schemes(shell.handle());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "registry is read-only");
  EXPECT_EQ(shell.registered, std::vector<std::string>{"first"});
}

TEST(SecondInstance, WindowOperationsForEachKindOfLaunch) {
  const std::string link = "kestovardesktop://auth-callback?code=abc";
  const std::string target = "navigate main " + home + "?code=abc";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  // A lone link is handled twice, as the case text says; each handling navigates, unminimizes and
  // focuses. In every case a final focus follows, and it is the only call when no configured link
  // is present.
  const Case cases[] = {
      {"the link alone is handled twice, then focused",
       {"C:\\Program Files\\Kestovar\\kestovar.exe", link},
       {target, "unminimize main", "focus main", target, "unminimize main", "focus main", "focus main"}},
      {"a link with one more argument is handled once by the argument loop",
       {"C:\\kestovar.exe", link, "--flag"},
       {target, "unminimize main", "focus main", "focus main"}},
      {"no link: focus only, no unminimize", {"C:\\kestovar.exe"}, {"focus main"}},
      {"another scheme is ignored", {"C:\\kestovar.exe", "https://kestovar.example/?code=1"}, {"focus main"}},
  };
  for (const auto& c : cases) {
    Shell shell({"/opt/kestovar"});
    shell.open_main_window();
    AppHandle h = shell.handle();
    on_second_instance(h, c.args, "C:\\Work");
    EXPECT_EQ(shell.log->calls, c.calls) << c.what;
  }
}

// The second launch's link replaces the first one in launch_urls rather than being added, leaving
// exactly one link.
TEST(SecondInstance, ALinkReplacesTheRecordedLinks) {
  Shell shell({"/opt/kestovar", "kestovardesktop://auth-callback?code=first"});
  shell.open_main_window();
  AppHandle h = shell.handle();
  on_second_instance(h, {"/opt/kestovar", "kestovardesktop://auth-callback?code=second"}, "/home/u");
  auto links = launch_urls(h);
  ASSERT_TRUE(links.ok() && links->has_value());
  ASSERT_EQ((*links)->size(), 1u);
  EXPECT_EQ((**links)[0].href(), "kestovardesktop://auth-callback?code=second");
}

// With no main window, a second launch with a link makes no window call and creates no window.
TEST(SecondInstance, WithoutAWindowNothingHappens) {
  Shell shell({"/opt/kestovar"});
  AppHandle h = shell.handle();
  on_second_instance(h, {"/opt/kestovar", "kestovardesktop://auth-callback?code=1"}, "/");
  EXPECT_TRUE(shell.log->calls.empty());
  EXPECT_FALSE(find_main_window(h).has_value());
}

}  // namespace
}  // namespace kq
