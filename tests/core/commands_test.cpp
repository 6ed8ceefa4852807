/*
 * Tests the path from a page call to a registered command handler. The fake window system delivers
 * the call with its frame details, the context's access check decides, arguments are read and
 * parsed only for an allowed call, and the handler's coroutine result becomes the reply. A Fixture
 * builds an app with one test plugin and, when given grants, a tracing check over them, then opens
 * windows "main" and "Main" on the remote home page. Other tests cover registration rules, which
 * caller URLs count as the app protocol, window specs, and the reply format.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fake_window_system.h"
#include "local_command_grants.h"

namespace kq {
namespace {

using testing::FakeWindowLog;
using testing::FakeWindowSystem;
using testing::LocalCommandGrants;
using testing::PageCallOutcome;

// The app protocol's custom-scheme form. Only such pages, or pages of the development URL's
// origin, count as local callers.
constexpr const char* app_page = "kq://localhost/index.html";
constexpr const char* home_page = "https://kestovar.example/desktop/";
// Set as config.dev_url in every fixture, so pages at exactly this scheme, host and port count as
// local.
constexpr const char* dev_url = "http://localhost:5173";

// Records the order in which the check and the handlers run.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Locks, so lines can be appended from several threads at once.
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

class TracingAccess final : public CommandAccess {
 public:
  TracingAccess(std::shared_ptr<Trace> trace, std::shared_ptr<const CommandAccess> inner)
      : trace_(std::move(trace)), inner_(std::move(inner)) {}
  std::optional<CommandScope> check(const CommandRequest& request) const override {
    trace_->add("check " + std::string(request.command) + (request.local ? " local" : " remote"));
    auto scope = inner_->check(request);
    if (scope) scope->allow.push_back(Json{{"url", "https://*"}});
    return scope;
  }

 private:
  std::shared_ptr<Trace> trace_;
  std::shared_ptr<const CommandAccess> inner_;
};

// A facility with the commands the tests call.
class TestFacility final : public Plugin {
 public:
  explicit TestFacility(std::shared_ptr<Trace> trace) : Plugin("test"), trace_(std::move(trace)) {}
  Result<void> initialize(AppHandle& app, const Json*) override {
    // KQ_TRY returns from initialize at the first failed registration. echo answers with its
    // arguments, caller details and scope, so a test can compare everything the handler was given.
    KQ_TRY(register_command(app, "test", "echo", [trace = trace_](CommandCall call) -> Task<Result<Json>> {
      trace->add("echo " + call.args.dump());
      co_return Json{{"args", call.args},
                     {"url", call.caller.url},
                     {"main_frame", call.caller.main_frame},
                     {"main_frame_url", call.caller.main_frame_url},
                     {"window", call.caller.window_label},
                     {"scope", call.scope.allow}};
    }));
    KQ_TRY(register_command(app, "test", "fail", [](CommandCall) -> Task<Result<Json>> {
      co_return make_error("the disk is full");
    }));
    // The co_return makes the lambda a coroutine, so the throw happens inside the running task and
    // not when the handler is created.
    KQ_TRY(register_command(app, "test", "throw", [](CommandCall) -> Task<Result<Json>> {
      throw std::runtime_error("handler bug");
      co_return Json();
    }));
    // Added after the context's own page script, so a window spec lists "context();" first and
    // then "facility();".
    add_page_script(app, "facility();");
    // Registered during initialisation, before any window exists, so the backend receives the
    // protocol ahead of the fixture's windows.
    return register_app_protocol(app, "kq", [](const AppProtocolRequest&) { return AppProtocolResponse{}; });
  }

 private:
  std::shared_ptr<Trace> trace_;
};

struct Fixture {
  std::shared_ptr<FakeWindowLog> log = std::make_shared<FakeWindowLog>();
  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  FakeWindowSystem* windows = nullptr;
  std::optional<App> app;

  // `grants` none: the context has no access authority at all.
  explicit Fixture(std::optional<std::vector<LocalCommandGrants::Grant>> grants) {
    AppBuilder builder;
    builder.add_plugin(std::make_unique<TestFacility>(trace));
    AppContext context;
    context.plugin_page_scripts = {"context();"};
    context.default_window_icon = RgbaIcon{{1, 2, 3, 4}, 1, 1};
    context.config.dev_url = *Url::parse(dev_url);
    if (grants) {
      context.access_check =
          std::make_shared<TracingAccess>(trace, std::make_shared<LocalCommandGrants>(std::move(*grants)));
    }
    auto system = std::make_unique<FakeWindowSystem>(log);
    windows = system.get();
    auto built = build_app(std::move(builder), std::move(context), std::move(system), {"/usr/bin/program"});
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(built).value());
    auto handle = app->handle();
    for (const char* label : {"main", "Main"}) {
      auto parsed = Url::parse(home_page);
      auto window = new_window_builder(handle, label, *parsed).build_window();
      if (!window) throw std::runtime_error(window.error().message);
    }
  }

  // Sends one page call through the fake, with its URL and frame details, then pumps until the
  // call has been answered. main_frame_url is passed only for subframe calls.
  std::shared_ptr<PageCallOutcome> call(const std::string& label, std::string command, Json args, std::string url,
                                        bool main_frame = true, std::optional<std::string> main_frame_url = {}) {
    auto settled = windows->call_page(label, std::move(command), std::move(args), std::move(url), main_frame,
                                      std::move(main_frame_url));
    EXPECT_TRUE(windows->pump_until_answered(*settled));
    return settled;
  }
};

// All three grants are for window "main" only. "throw" is never granted here, and "missing" is
// granted but never registered.
const std::vector<LocalCommandGrants::Grant> test_grants = {
    {"plugin:test|echo", "main"}, {"plugin:test|fail", "main"}, {"plugin:test|missing", "main"}};

// Each case builds a fresh fixture and expects exactly one reply, with no handler having run. A
// granted but unregistered command is told apart as "not found". In a framed call both the frame
// and its main frame must be local, and an empty main-frame URL is refused.
TEST(PageCommands, RefusalsAndUnknownCommands) {
  struct Case {
    const char* what;
    bool authority;
    const char* window;
    const char* url;
    const char* command;
    const char* rejection;
    const char* main_frame_url = nullptr;  // none: the call comes from the main frame
  };
  const Case cases[] = {
      {"no authority refuses all", false, "main", app_page, "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL"},
      {"remote home page", true, "main", home_page, "plugin:test|echo", "Command plugin:test|echo not allowed by ACL"},
      {"the other form of the app protocol is a network page", true, "main", "http://kq.localhost/index.html",
       "plugin:test|echo", "Command plugin:test|echo not allowed by ACL"},
      {"window label is matched case-sensitively", true, "Main", app_page, "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL"},
      {"a command nobody granted", true, "main", app_page, "plugin:test|throw",
       "Command plugin:test|throw not allowed by ACL"},
      {"granted but not registered", true, "main", app_page, "plugin:test|missing",
       "Command plugin:test|missing not found"},
      {"an app page framed by a remote main frame", true, "main", app_page, "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL", home_page},
      {"a remote page framed by an app page", true, "main", home_page, "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL", app_page},
      {"the main frame's document is unknown", true, "main", app_page, "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL", ""},
      {"another port of the development URL's host", true, "main", "http://localhost:8080/", "plugin:test|echo",
       "Command plugin:test|echo not allowed by ACL"},
      {"another scheme on the development URL's host and port", true, "main", "https://localhost:5173/",
       "plugin:test|echo", "Command plugin:test|echo not allowed by ACL"},
      {"a development page framed by a remote main frame", true, "main", "http://localhost:5173/",
       "plugin:test|echo", "Command plugin:test|echo not allowed by ACL", home_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.authority ? std::optional(test_grants) : std::nullopt);
    auto settled = c.main_frame_url ? f.call(c.window, c.command, Json::object(), c.url, false, c.main_frame_url)
                                    : f.call(c.window, c.command, Json::object(), c.url);
    ASSERT_TRUE(settled->outcome.has_value());
    ASSERT_FALSE(settled->outcome->ok());
    EXPECT_EQ(settled->outcome->error().message, c.rejection);
    EXPECT_EQ(settled->replies, 1);
    // rfind with position 0 finds only a prefix, so npos means no line starts with "echo" and the
    // handler never ran.
    for (const auto& line : f.trace->lines) EXPECT_EQ(line.rfind("echo", 0), std::string::npos) << line;
  }
}

// The frame and its main frame are both app pages, so the check sees a local request. The handler
// runs after the check and receives the scope with the entry TracingAccess appended.
TEST(PageCommands, TheHandlerRunsAfterTheCheckWithWhatTheWebViewReported) {
  Fixture f(test_grants);
  // An app page framed by another app page.
  auto settled = f.call("main", "plugin:test|echo", Json{{"n", 1}}, app_page, false, "kq://localhost/shell.html");
  ASSERT_TRUE(settled->outcome && settled->outcome->ok()) << settled->outcome->error().message;
  EXPECT_EQ(**settled->outcome, (Json{{"args", {{"n", 1}}},
                                      {"url", app_page},
                                      {"main_frame", false},
                                      {"main_frame_url", "kq://localhost/shell.html"},
                                      {"window", "main"},
                                      {"scope", Json::array({{{"url", "https://*"}}})}}));
  EXPECT_EQ(f.trace->lines, (std::vector<std::string>{"check plugin:test|echo local", "echo {\"n\":1}"}));
  EXPECT_TRUE(settled->replied_on_calling_thread) << "replies reach the backend on the main thread";
}

// Arguments are parsed only after the check allows the call. Refused calls with malformed or
// oversized arguments get the ACL refusal, not a parse error. too_large holds
// max_page_call_arguments characters plus its wrapper, so it exceeds the limit.
TEST(PageCommands, ArgumentsAreReadOnlyForAnAllowedCall) {
  struct Case {
    const char* what;
    const char* url;
    std::string args;
    const char* rejection;
  };
  const std::string too_large = "{\"t\":\"" + std::string(max_page_call_arguments, 'x') + "\"}";
  const Case cases[] = {
      {"refused: malformed arguments are not read", home_page, "{not json", "Command plugin:test|echo not allowed by ACL"},
      {"refused: too large arguments are not read", home_page, too_large, "Command plugin:test|echo not allowed by ACL"},
      {"allowed: malformed arguments", app_page, "{not json", "the command's arguments must be an object"},
      {"allowed: arguments that are no object", app_page, "[1]", "the command's arguments must be an object"},
      {"allowed: too large arguments", app_page, too_large, "the command's arguments are too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(test_grants);
    auto settled = f.windows->call_page_text("main", "plugin:test|echo", c.args, c.url);
    ASSERT_TRUE(f.windows->pump_until_answered(*settled));
    ASSERT_FALSE(settled->outcome->ok());
    EXPECT_EQ(settled->outcome->error().message, c.rejection);
    for (const auto& line : f.trace->lines) EXPECT_EQ(line.rfind("echo", 0), std::string::npos) << line;
  }
}

// Arguments the backend carries beside its message: read once, on a worker, for an allowed call only.
TEST(PageCommands, CarriedArgumentsAreReadOnAWorkerOnlyForAnAllowedCall) {
  struct Case {
    const char* what;
    const char* url;
    const char* command;
    Result<std::string> carried;
    int reads;
    Result<Json> outcome;
  };
  const std::string too_large = "{\"t\":\"" + std::string(max_page_call_arguments, 'x') + "\"}";
  const Case cases[] = {
      {"allowed", app_page, "plugin:test|echo", std::string("{\"n\":1}"), 1, Json{{"n", 1}}},
      {"refused", home_page, "plugin:test|echo", std::string("{\"n\":1}"), 0,
       make_error("Command plugin:test|echo not allowed by ACL")},
      {"granted but not registered", app_page, "plugin:test|missing", std::string("{}"), 0,
       make_error("Command plugin:test|missing not found")},
      {"allowed, the read fails", app_page, "plugin:test|echo", make_error("the file is not sealed against change"), 1,
       make_error("the file is not sealed against change")},
      {"allowed, more than the limit", app_page, "plugin:test|echo", too_large, 1,
       make_error("the command's arguments are too large")},
      {"allowed, no object", app_page, "plugin:test|echo", std::string("[1]"), 1,
       make_error("the command's arguments must be an object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(test_grants);
    struct Reads {
      std::mutex mutex;
      std::vector<std::pair<std::thread::id, std::size_t>> seen;
    };
    auto reads = std::make_shared<Reads>();
    // The reader is given the size limit and returns the carried text or an error. Each call is
    // recorded with its thread and limit under a mutex, because it runs on a worker.
    auto settled = f.windows->call_page_carried("main", c.command, [reads, carried = c.carried](std::size_t limit) {
      std::lock_guard lock(reads->mutex);
      reads->seen.emplace_back(std::this_thread::get_id(), limit);
      return carried;
    }, c.url);
    ASSERT_TRUE(f.windows->pump_until_answered(*settled));
    ASSERT_EQ(settled->outcome->ok(), c.outcome.ok());
    if (c.outcome.ok()) {
      EXPECT_EQ((**settled->outcome)["args"], *c.outcome);
    } else {
      EXPECT_EQ(settled->outcome->error().message, c.outcome.error().message);
    }
    std::lock_guard lock(reads->mutex);
    ASSERT_EQ(reads->seen.size(), static_cast<std::size_t>(c.reads));
    // Each read ran off the test's main thread and was given max_page_call_arguments as its limit.
    for (const auto& [thread, limit] : reads->seen) {
      EXPECT_NE(thread, std::this_thread::get_id()) << "read on the main thread";
      EXPECT_EQ(limit, max_page_call_arguments);
    }
  }
}

// The page itself and the main frame both sit at the development URL's scheme, host and port, so
// both calls are allowed.
TEST(PageCommands, PagesOfTheDevelopmentUrlsOriginAreLocal) {
  Fixture f(test_grants);
  auto page = f.call("main", "plugin:test|echo", Json::object(), "http://localhost:5173/src/index.html");
  auto framed = f.call("main", "plugin:test|echo", Json::object(), app_page, false, "http://localhost:5173/");
  for (const auto& settled : {page, framed})
    EXPECT_TRUE(settled->outcome && settled->outcome->ok()) << settled->outcome->error().message;
}

TEST(PageCommands, AHandlersFailureRejectsWithItsMessage) {
  Fixture f(test_grants);
  auto settled = f.call("main", "plugin:test|fail", Json::object(), app_page);
  ASSERT_TRUE(settled->outcome && !settled->outcome->ok());
  EXPECT_EQ(settled->outcome->error().message, "the disk is full");
}

// Only "throw" is granted here. The handler's exception gives no reply, the loop is asked to quit,
// and run_app rethrows it with its message "handler bug".
TEST(PageCommands, AHandlersExceptionStopsTheEventLoop) {
  Fixture f(std::vector<LocalCommandGrants::Grant>{{"plugin:test|throw", "main"}});
  f.windows->on_loop = [&](FakeWindowSystem& windows) {
    auto settled = windows.call_page("main", "plugin:test|throw", Json::object(), app_page);
    for (int i = 0; i < 10000 && !f.log->quit; ++i) {
      if (windows.pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(settled->outcome.has_value());
    if (!f.log->quit) throw std::logic_error("the loop was not stopped");
  };
  try {
    run_app(std::move(*f.app));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler bug");
    return;
  }
  FAIL() << "run_app returned";
}

// Registering a taken name fails with its own message. A plugin name containing "|" and an empty
// command name are refused. A registration from another thread is refused with a message naming
// the main thread.
TEST(PageCommands, RegistrationRules) {
  Fixture f(test_grants);
  AppHandle app = f.app->handle();
  auto none = [](CommandCall) -> Task<Result<Json>> { co_return Json(); };
  EXPECT_EQ(register_command(app, "test", "echo", none).error().message,
            "the command plugin:test|echo is already registered");
  EXPECT_FALSE(register_command(app, "te|st", "x", none).ok());
  EXPECT_FALSE(register_command(app, "test", "", none).ok());
  std::string from_other_thread;
  std::thread([&] { from_other_thread = register_command(app, "test", "other", none).error().message; }).join();
  EXPECT_EQ(from_other_thread, "commands are registered on the main thread");
}

TEST(AppProtocol, ServedByTheBackendAndOnlyBeforeTheFirstWindow) {
  Fixture f(test_grants);
  AppHandle app = f.app->handle();
  // The facility registered "kq" during its initialisation, and the backend received it before any
  // window was created.
  EXPECT_EQ(f.log->calls.front(), "protocol kq") << "registered by a facility, handed to the backend after its init";
  EXPECT_EQ(register_app_protocol(app, "late", {}).error().message,
            "app protocols are registered before the first window");

  auto log = std::make_shared<FakeWindowLog>();
  auto built = build_app(AppBuilder(), AppContext(), std::make_unique<FakeWindowSystem>(log), {"/p"});
  ASSERT_TRUE(built.ok());
  AppHandle fresh = built->handle();
  // Refused names: empty, uppercase, a leading digit, a space, the reserved "http" and "file", and
  // "|". A lowercase name with a hyphen and a digit is accepted once.
  for (const char* name : {"", "Kq", "1kq", "k q", "http", "file", "a|b"}) {
    EXPECT_FALSE(register_app_protocol(fresh, name, {}).ok()) << name;
  }
  EXPECT_TRUE(register_app_protocol(fresh, "my-app2", {}).ok());
  EXPECT_EQ(register_app_protocol(fresh, "my-app2", {}).error().message, "the app protocol \"my-app2\" is already served");
}

TEST(AppProtocol, CallerUrlsInTheBackendsFormOnly) {
  struct Case {
    const char* url;
    AppProtocolForm form;
    bool on_protocol;
  };
  const Case cases[] = {
      {"kq://localhost/index.html", AppProtocolForm::custom_scheme, true},
      {"kq://localhost", AppProtocolForm::custom_scheme, true},
      {"kq://LOCALHOST/x", AppProtocolForm::custom_scheme, false},
      {"kq://other/index.html", AppProtocolForm::custom_scheme, false},
      {"kq://localhost:8080/", AppProtocolForm::custom_scheme, false},
      {"kq://user@localhost/", AppProtocolForm::custom_scheme, false},
      {"http://kq.localhost/index.html", AppProtocolForm::custom_scheme, false},
      {"http://kq.localhost/index.html", AppProtocolForm::localhost_host, true},
      {"https://kq.localhost/", AppProtocolForm::localhost_host, true},
      {"http://kq.localhost:81/", AppProtocolForm::localhost_host, false},
      {"http://kq.localhost.evil.example/", AppProtocolForm::localhost_host, false},
      {"http://xkq.localhost/", AppProtocolForm::localhost_host, false},
      {"kq://localhost/", AppProtocolForm::localhost_host, false},
      {"about:blank", AppProtocolForm::localhost_host, false},
      {"not a url", AppProtocolForm::custom_scheme, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_protocol_url(c.url, "kq", c.form), c.on_protocol)
        << c.url << (c.form == AppProtocolForm::custom_scheme ? " custom scheme" : " localhost host");
  }
}

// Page scripts come from the context first and then from facilities, and none of them become init
// scripts. The icon is the context's default_window_icon.
TEST(WindowSpec, CarriesThePageScriptsAndTheIcon) {
  Fixture f(test_grants);
  const WindowSpec& spec = f.log->specs.front();
  EXPECT_EQ(spec.page_scripts, (std::vector<std::string>{"context();", "facility();"}));
  ASSERT_TRUE(spec.icon.has_value());
  EXPECT_EQ(spec.icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(spec.init_scripts.empty()) << "page scripts are not main-frame scripts";
}

// Id 0 is invalid, and the upper bound shown is accepted while one above it is refused. Empty text
// and "null" become an empty object. Any other non-object, including truncated JSON, is
// invalid_input with a single message.
TEST(PageBridge, ReadsIdsAndArgumentsAndRefusesMalformedOnes) {
  EXPECT_FALSE(valid_page_call_id(0));
  EXPECT_TRUE(valid_page_call_id(1));
  EXPECT_TRUE(valid_page_call_id(9007199254740991u));
  EXPECT_FALSE(valid_page_call_id(9007199254740992u));

  EXPECT_EQ(*page_call_arguments(R"({"message":"hi"})"), (Json{{"message", "hi"}}));
  EXPECT_EQ(*page_call_arguments(""), Json::object());
  EXPECT_EQ(*page_call_arguments("null"), Json::object());
  for (const char* bad : {"[]", "nope", "[1]", "1", "\"text\"", R"({"a":)"}) {
    auto refused = page_call_arguments(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, "the command's arguments must be an object");
  }
}

// A reply holds the id and a status: "ok" with a value, which is null for an empty Json, or
// "error" with the message. Parsed JSON is compared, so key order does not matter.
TEST(PageBridge, RepliesCarryTheIdAndTheStatus) {
  auto read = [](const std::string& text) { return Json::parse(text); };
  EXPECT_EQ(read(page_reply_message(3, Json{{"a", 1}})), read(R"({"id":3,"status":"ok","value":{"a":1}})"));
  EXPECT_EQ(read(page_reply_message(4, Json())), read(R"({"id":4,"status":"ok","value":null})"));
  EXPECT_EQ(read(page_reply_message(5, make_error("Command x not allowed by ACL"))),
            read(R"({"id":5,"status":"error","error":"Command x not allowed by ACL"})"));
  // A byte that is not valid UTF-8 is replaced in the reply's error text instead of making the
  // reply fail.
  EXPECT_EQ(read(page_reply_message(6, make_error("bad \xff byte"))).at("error"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace kq
