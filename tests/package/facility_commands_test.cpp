// The dialog's and the opener's page commands behind the program's access authority.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "core/access_check.h"
#include "core/commands.h"
#include "core/plugin_dialog.h"
#include "core/plugin_opener.h"
#include "fake_window_system.h"
#include "package/program_authority.h"

namespace kq {
namespace {

using testing::FakeWindowLog;
using testing::FakeWindowSystem;
using testing::PageCallOutcome;

// The "kq" scheme is the one AppProtocolFacility registers; pages at this address count as local.
constexpr const char* local_page = "kq://localhost/index.html";
// A remote page; the main window is opened here, and calls can claim either address.
constexpr const char* home_page = "https://kestovar.example/desktop/";

// Local pages need an app protocol to come from.
class AppProtocolFacility final : public Plugin {
 public:
  AppProtocolFacility() : Plugin("assets") {}
  // Every request is answered with a default-constructed response.
  Result<void> initialize(AppHandle& app, const Json*) override {
    return register_app_protocol(app, "kq", [](const AppProtocolRequest&) { return AppProtocolResponse{}; });
  }
};

// Filled by the plugin callbacks under the mutex; the tests read it after each call has been
// answered.
struct Seen {
  std::mutex mutex;
  std::vector<MessageDialogSpec> dialogs;
  std::vector<std::string> opened;
};

struct Fixture {
  std::shared_ptr<FakeWindowLog> log = std::make_shared<FakeWindowLog>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  FakeWindowSystem* windows = nullptr;
  std::optional<App> app;

  // The program's authority, plus `extra` granted to local pages in "main".
  explicit Fixture(DialogChoice choice = DialogChoice::ok, std::vector<std::string> extra = {},
                   Result<void> open_result = {}) {
    AccessAuthority authority = build_access_authority();
    // Each extra command receives a copy of the grant for "plugin:window|title", a single grant to
    // local pages in "main", so it reaches exactly the same pages.
    for (const std::string& command : extra)
      authority.allowed_commands[command] = authority.allowed_commands.at("plugin:window|title");
    AppContext context;
    context.access_check = std::make_shared<const AccessCheck>(std::move(authority));
    AppBuilder builder;
    builder.add_plugin(std::make_unique<AppProtocolFacility>());
    // Records the dialog spec under the lock, then reports the fixture's fixed choice after
    // releasing it.
    builder.add_plugin(std::make_unique<DialogPlugin>([seen = seen, choice](const MessageDialogSpec& spec, auto report) {
      {
        std::lock_guard hold(seen->mutex);
        seen->dialogs.push_back(spec);
      }
      report(choice);
    }));
    // Records the URL and returns the configured result, so a failure from the system reaches the
    // page.
    builder.add_plugin(std::make_unique<OpenerPlugin>([seen = seen, open_result](const std::string& url) {
      std::lock_guard hold(seen->mutex);
      seen->opened.push_back(url);
      return open_result;
    }));
    auto system = std::make_unique<FakeWindowSystem>(log);
    // A raw pointer is kept before build_app takes ownership of the window system; it is used
    // while app lives.
    windows = system.get();
    auto built = build_app(std::move(builder), std::move(context), std::move(system), {"/usr/bin/program"});
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(built).value());
    // The main window is loaded with the home page; each call then states its own page URL.
    auto window = new_window_builder(app->handle(), "main", *Url::parse(home_page)).build_window();
    if (!window) throw std::runtime_error(window.error().message);
  }

  // Sends the command as if from url in "main" and pumps until it is answered. If there is no
  // outcome, a "no answer" error is returned.
  Result<Json> call(std::string command, Json args, std::string url = local_page) {
    auto settled = windows->call_page("main", std::move(command), std::move(args), std::move(url));
    EXPECT_TRUE(windows->pump_until_answered(*settled));
    return settled->outcome.value_or(make_error("no answer"));
  }
};

TEST(FacilityCommands, BothPageScriptsGoIntoEveryWindowAfterTheBridgeOrder) {
  Fixture f;
  ASSERT_EQ(f.log->specs.size(), 1u);
  const auto& scripts = f.log->specs.front().page_scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("window.confirm"), std::string::npos) << "the dialog's, registered first";
  EXPECT_NE(scripts[1].find("plugin:opener|open_url"), std::string::npos);
  // Each script must contain page_invoke_function.
  for (const std::string& script : scripts) EXPECT_NE(script.find(page_invoke_function), std::string::npos);
}

TEST(FacilityCommands, TheHomePageGetsNeitherCommand) {
  Fixture f;
  for (const char* command : {"plugin:dialog|message", "plugin:opener|open_url"}) {
    // Every grant is for local pages only, so from the home page both commands fail the ACL before
    // any plugin code runs.
    Result<Json> answer = f.call(command, Json{{"message", "hi"}, {"url", "https://example.com/"}}, home_page);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error().message, "Command " + std::string(command) + " not allowed by ACL");
  }
  EXPECT_TRUE(f.seen->dialogs.empty());
  EXPECT_TRUE(f.seen->opened.empty());
}

TEST(FacilityCommands, ALocalPageInMainOpensWebMailAndTelephoneUrlsOnly) {
  Fixture f;
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c", nullptr},
      {"HTTPS://Example.COM", "https://example.com/", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"tel:+15550100", "tel:+15550100", nullptr},
      {"ftp://example.com/file", nullptr, "the URL ftp://example.com/file is not allowed by the opener's scope"},
      {"file:///etc/passwd", nullptr, "the URL file:///etc/passwd is not allowed by the opener's scope"},
      {"javascript:alert(1)", nullptr, "the URL javascript:alert(1) is not allowed by the opener's scope"},
      {"not a url", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t before = f.seen->opened.size();
    Result<Json> answer = f.call("plugin:opener|open_url", Json{{"url", c.url}});
    if (c.opened) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      ASSERT_EQ(f.seen->opened.size(), before + 1);
      EXPECT_EQ(f.seen->opened.back(), c.opened);
    } else {
      ASSERT_FALSE(answer.ok());
      if (c.error) {
        EXPECT_EQ(answer.error().message, c.error);
      }
      EXPECT_EQ(f.seen->opened.size(), before);
    }
  }
  // A missing url or a non-text url is refused with the same message.
  for (Json args : {Json::object(), Json{{"url", 7}}}) {
    Result<Json> answer = f.call("plugin:opener|open_url", args);
    ASSERT_FALSE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.error().message, "the URL to open must be text");
  }
}

TEST(FacilityCommands, TheSystemsRefusalToOpenReachesThePage) {
  // The third argument makes the opener callback fail with this error.
  Fixture f(DialogChoice::ok, {}, make_error("no handler for https"));
  Result<Json> answer = f.call("plugin:opener|open_url", Json{{"url", "https://example.com/"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "no handler for https");
}

TEST(FacilityCommands, ALocalPageInMainGetsNoDialog) {
  Fixture f;
  // "message" is not among the commands granted by default, so even a local page in main is
  // refused.
  Result<Json> answer = f.call("plugin:dialog|message", Json{{"message", "hi"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Command plugin:dialog|message not allowed by ACL");
  EXPECT_TRUE(f.seen->dialogs.empty());
}

TEST(FacilityCommands, TheMessageCommandWhereGrantedShowsTheDialogAndAnswersItsSide) {
  struct Case {
    const char* what;
    Json args;
    DialogChoice choice;
    const char* answer;
    bool two_buttons;
  };
  const Case cases[] = {
      {"alert", Json{{"message", "hello"}}, DialogChoice::ok, "Ok", false},
      {"alert, explicitly", Json{{"message", "hello"}, {"buttons", "Ok"}}, DialogChoice::ok, "Ok", false},
      {"confirm, OK", Json{{"message", "sure?"}, {"buttons", "OkCancel"}}, DialogChoice::ok, "Ok", true},
      {"confirm, Cancel", Json{{"message", "sure?"}, {"buttons", "OkCancel"}}, DialogChoice::cancel, "Cancel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case keeps the dialog count at exactly 1. The extra grant gives
    // "message" the same reach as the other local commands.
    Fixture f(c.choice, {"plugin:dialog|message"});
    Result<Json> answer = f.call("plugin:dialog|message", c.args);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, Json(c.answer));
    ASSERT_EQ(f.seen->dialogs.size(), 1u);
    EXPECT_EQ(f.seen->dialogs[0].message, c.args["message"].get<std::string>());
    // Only "OkCancel" sets an OK label and a "Cancel" label; a plain alert has neither.
    EXPECT_EQ(f.seen->dialogs[0].buttons.ok_label.has_value(), c.two_buttons);
    if (c.two_buttons) {
      EXPECT_EQ(f.seen->dialogs[0].buttons.cancel_label, "Cancel");
    }
  }

  Fixture f(DialogChoice::ok, {"plugin:dialog|message"});
  // Three invalid argument sets: a missing message, a non-text message and an unknown button set.
  // Each must fail as invalid input without showing a dialog.
  for (Json args : {Json::object(), Json{{"message", 1}}, Json{{"message", "x"}, {"buttons", "YesNo"}}}) {
    Result<Json> answer = f.call("plugin:dialog|message", args);
    EXPECT_FALSE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.error().kind, ErrorKind::invalid_input) << args.dump();
  }
  EXPECT_TRUE(f.seen->dialogs.empty());
}

}  // namespace
}  // namespace kq
