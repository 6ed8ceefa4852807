/*
 * Tests for building and running an app. Plugins are added through a builder, initialised in add
 * order with their own settings from the context, and cleaned up in reverse order at most once. A
 * Fixture wraps build_app with a fake window system whose shared log records created windows,
 * backend calls, events and whether the loop quit; its pump runs work that other threads posted to
 * the loop. The tests cover events, window operations and hooks, setup-step failures, exit
 * clean-up and restart from other threads, and the coroutine runtime's tasks and blocking work.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/plugin_process.h"
#include "core/runtime.h"
#include "fake_window_system.h"

namespace kq {
namespace {

using testing::FakeWindowLog;
using testing::FakeWindowSystem;

// Shared record of what plugins did. The plugins and the test hold it through shared_ptr, so the
// test can still read the lines after the builder and the app have taken ownership of the plugins.
struct Trace {
  std::vector<std::string> lines;
};

// Plugin that logs each initialize call with its settings and each on_exit call. A non-empty fail
// string makes initialize return that message as an error, so one plugin in a chain can be made to
// fail.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::shared_ptr<Trace> trace, std::string fail = {})
      : Plugin(std::move(name)), trace_(std::move(trace)), fail_(std::move(fail)) {}
  Result<void> initialize(AppHandle&, const Json* settings) override {
    // Settings are written as dumped JSON, or "-" when no settings were passed, e.g. "init updater
    // {\"pubkey\":\"k\"}" or "init dialog -".
    trace_->lines.push_back("init " + name() + (settings ? " " + settings->dump() : " -"));
    if (!fail_.empty()) return make_error(fail_);
    return {};
  }
  void on_exit(AppHandle&) override { trace_->lines.push_back("exit " + name()); }

 private:
  std::shared_ptr<Trace> trace_;
  std::string fail_;
};

// Builds an app on a fresh FakeWindowSystem for each call. windows keeps a raw pointer to that
// system so tests can pump its loop after the app owns it. The log is shared with the system, so
// it stays readable from the fixture.
struct Fixture {
  std::shared_ptr<FakeWindowLog> log = std::make_shared<FakeWindowLog>();
  FakeWindowSystem* windows = nullptr;

  Result<App> build(AppBuilder builder, AppContext context = {}) {
    auto system = std::make_unique<FakeWindowSystem>(log);
    windows = system.get();
    // The argument vector given to the app. InitialisesInOrder reads it back unchanged through the
    // handle.
    return build_app(std::move(builder), std::move(context), std::move(system), {"/usr/bin/program", "arg"});
  }
};

// Adding "updater" a second time drops the first instance. The order becomes dialog, process,
// updater, rather than "updater" keeping its first place or being listed twice.
TEST(AppBuilder, SameNameReplacesTheEarlierAndMovesToTheEnd) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder = new_app_builder();
  for (const char* name : {"updater", "dialog", "process", "updater"}) {
    builder.add_plugin(std::make_unique<RecordingPlugin>(name, trace));
  }
  EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"dialog", "process", "updater"}));
}

// The name check runs in the Plugin constructor itself. FAIL is reached only if a reserved name is
// accepted, and the thrown FatalError's text is "valid plugin".
TEST(AppBuilder, ReservedNamesAreFatal) {
  auto trace = std::make_shared<Trace>();
  for (const char* name : {"core", "kq"}) {
    try {
      RecordingPlugin plugin(name, trace);
      FAIL() << name << " was accepted";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "valid plugin");
    }
  }
}

// Settings are looked up by plugin name in context.config.plugins, and plugins with no entry see
// no settings. The trace shows initialisation in the order the plugins were added, not sorted by
// name.
TEST(BuildApp, InitialisesInOrderWithEachFacilitysSettings) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder;
  for (const char* name : {"updater", "dialog", "process", "single-instance", "deep-link", "opener"}) {
    builder.add_plugin(std::make_unique<RecordingPlugin>(name, trace));
  }
  AppContext context;
  context.config.plugins["deep-link"] = Json{{"desktop", 1}};
  context.config.plugins["updater"] = Json{{"pubkey", "k"}};
  Fixture f;
  auto app = f.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(trace->lines, (std::vector<std::string>{"init updater {\"pubkey\":\"k\"}", "init dialog -", "init process -",
                                                     "init single-instance -", "init deep-link {\"desktop\":1}",
                                                     "init opener -"}));
  EXPECT_EQ(app->handle().args(), (std::vector<std::string>{"/usr/bin/program", "arg"}));
}

// "b" fails, so "c" is never initialised. The error names the failing plugin and appends its own
// message after a colon.
TEST(BuildApp, FirstFailingFacilityStopsTheBuildAndCleanUpCoversOnlyTheInitialised) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder;
  builder.add_plugin(std::make_unique<RecordingPlugin>("a", trace));
  builder.add_plugin(std::make_unique<RecordingPlugin>("b", trace, "disk full"));
  builder.add_plugin(std::make_unique<RecordingPlugin>("c", trace));
  Fixture f;
  auto app = f.build(std::move(builder));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "failed to initialize plugin `b`: disk full");
  EXPECT_EQ(trace->lines, (std::vector<std::string>{"init a -", "init b -"}));
}

// fail_init makes the fake's window-system initialisation fail. All three plugins still appear in
// the trace, so the display is opened only after every plugin has initialised, and its error
// message comes back unchanged.
TEST(BuildApp, TheDisplayOpensOnlyAfterEveryFacility) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder;
  for (const char* name : {"updater", "single-instance", "opener"}) {
    builder.add_plugin(std::make_unique<RecordingPlugin>(name, trace));
  }
  Fixture f;
  f.log->fail_init = "failed to initialize GTK: cannot open the display";
  auto app = f.build(std::move(builder));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "failed to initialize GTK: cannot open the display");
  EXPECT_EQ(trace->lines, (std::vector<std::string>{"init updater -", "init single-instance -", "init opener -"}));
}

// Handlers for one name run in registration order, synchronously inside emit_event, so seen is
// filled before emit returns. The handler for "other" never runs, and emitting a name nobody
// listens to still succeeds.
TEST(Events, HandlersRunInOrderOnTheEmittingThreadWithThePayload) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  std::vector<std::string> seen;
  listen_event(handle, "deep-link://new-url", [&](const Event& e) { seen.push_back("first " + e.payload); });
  listen_event(handle, "other", [&](const Event&) { seen.push_back("other"); });
  listen_event(handle, "deep-link://new-url", [&](const Event& e) { seen.push_back("second " + e.name); });
  ASSERT_TRUE(emit_event(handle, "deep-link://new-url", "[\"x:\"]").ok());
  ASSERT_TRUE(emit_event(handle, "nobody-listens", "[]").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"first [\"x:\"]", "second deep-link://new-url"}));
}

TEST(Windows, BuildFindOperateAndClose) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  auto home = Url::parse("https://kestovar.example/desktop/");
  ASSERT_TRUE(home.ok());
  auto builder = new_window_builder(handle, "main", *home);
  // The setters return the builder, so they chain. inner and min sizes become optional fields of
  // the spec, which is why they are read through ->.
  builder.window_title("T").window_inner_size(1440, 900).window_min_inner_size(900, 600).window_init_script("s;");
  ASSERT_TRUE(build_window(builder).ok());
  // The fake records each spec handed to the backend. This first spec belongs to "main".
  const WindowSpec& spec = f.log->specs.at(0);
  EXPECT_EQ(spec.url, "https://kestovar.example/desktop/");
  EXPECT_EQ(spec.title, "T");
  EXPECT_EQ(spec.inner_size->width, 1440);
  EXPECT_EQ(spec.min_inner_size->height, 600);
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{"s;"});

  auto again = new_window_builder(handle, "main", *home);
  // A second window with the label "main" is refused while the first one is open.
  EXPECT_FALSE(build_window(again).ok());

  auto window = find_window(handle, "main");
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(find_window(handle, "other").has_value());
  auto next = Url::parse("https://kestovar.example/desktop/?code=1");
  ASSERT_TRUE(navigate_window(*window, *next).ok());
  ASSERT_TRUE(unminimize_window(*window).ok());
  ASSERT_TRUE(focus_window(*window).ok());
  // Each operation reaches the backend in order, logged with the window's label.
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"create main", "navigate main https://kestovar.example/desktop/?code=1",
                                                     "unminimize main", "focus main"}));

  // Fires the backend's close event for the only window. The loop is then asked to quit, the label
  // can no longer be found, and operations on the old window handle fail.
  f.log->events.at(0).closed();
  EXPECT_TRUE(f.log->quit) << "closing the last window ends the loop";
  EXPECT_FALSE(find_window(handle, "main").has_value());
  EXPECT_FALSE(focus_window(*window).ok());
}

// The window is created on the test thread, which acts as the main thread. A focus call from
// another thread still succeeds but is queued rather than run.
TEST(Windows, OperationsFromAnotherThreadArePostedToTheLoop) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  auto home = Url::parse("https://h.example/");
  auto builder = new_window_builder(handle, "main", *home);
  ASSERT_TRUE(build_window(builder).ok());
  auto window = find_window(handle, "main");
  std::thread([&] { EXPECT_TRUE(focus_window(*window).ok()); }).join();
  EXPECT_EQ(f.log->calls.size(), 1u) << "nothing happens off the main thread";
  // The single pump call runs exactly the one queued operation.
  EXPECT_EQ(f.windows->pump(), 1u);
  EXPECT_EQ(f.log->calls.back(), "focus main");
}

TEST(Windows, HooksAreAskedOnlyForUrlsThatParse) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  std::vector<std::string> asked;
  auto builder = new_window_builder(handle, "main", *Url::parse("https://h.example/"));
  builder.navigation_hook([&](const Url& url) {
    asked.push_back("nav " + url.href());
    return url.scheme() == "https";
  });
  builder.new_window_hook([&](const Url& url, NewWindowFeatures) {
    asked.push_back("new " + url.href());
    return NewWindowDecision::deny;
  });
  ASSERT_TRUE(build_window(builder).ok());
  auto& events = f.log->events.at(0);
  EXPECT_TRUE(events.navigation("https://h.example/a"));
  EXPECT_FALSE(events.navigation("tel:123"));
  EXPECT_TRUE(events.navigation("http://[::1")) << "a URL that does not parse goes through";
  events.new_window("https://elsewhere.example/");
  events.new_window("not a url");
  EXPECT_EQ(asked, (std::vector<std::string>{"nav https://h.example/a", "nav tel:123", "new https://elsewhere.example/"}));
}

// The setup step's error is wrapped twice, "Failed to setup app: error encountered during setup
// hook: ...". run_app throws it as a FatalError, and only after the loop has been told to quit.
TEST(RunApp, AFailingSetupStepBecomesAFatalErrorAfterTheLoop) {
  AppBuilder builder;
  builder.set_setup_step([](AppHandle&) -> Result<void> { return make_error("the web view could not be made"); });
  Fixture f;
  auto app = f.build(std::move(builder));
  ASSERT_TRUE(app.ok());
  try {
    run_app(std::move(app).value());
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to setup app: error encountered during setup hook: the web view could not be made");
    EXPECT_TRUE(f.log->quit);
    return;
  }
  FAIL() << "run_app returned";
}

TEST(RunAppDeathTest, EndsWithZeroAfterTheLoopAndCleansUpInReverseOrder) {
  EXPECT_EXIT(
      {
        auto trace = std::make_shared<Trace>();
        AppBuilder builder;
        builder.add_plugin(std::make_unique<RecordingPlugin>("first", trace));
        builder.add_plugin(std::make_unique<RecordingPlugin>("second", trace));
        builder.set_setup_step([trace](AppHandle& app) -> Result<void> {
          run_exit_cleanup(app);  // the clean-up runs once, however often it is asked for
          // Written to stderr because EXPECT_EXIT matches its pattern against the child's stderr
          // output.
          std::fprintf(stderr, "%s,%s\n", trace->lines.at(2).c_str(), trace->lines.at(3).c_str());
          return {};
        });
        Fixture f;
        auto app = f.build(std::move(builder));
        run_app(std::move(app).value());
      },
      ::testing::ExitedWithCode(0), "exit second,exit first");
}

// A facility that notes on which thread its clean-up ran.
class ThreadNotingPlugin : public Plugin {
 public:
  explicit ThreadNotingPlugin(std::shared_ptr<Trace> trace) : Plugin("noting"), trace_(std::move(trace)) {}
  Result<void> initialize(AppHandle&, const Json*) override { return {}; }
  // Records whether on_exit ran on the main thread, as app.on_main_thread() reports it.
  void on_exit(AppHandle& app) override { trace_->lines.push_back(app.on_main_thread() ? "exit on main" : "exit elsewhere"); }

 private:
  std::shared_ptr<Trace> trace_;
};

// The worker's clean-up request is posted to the loop, and the test thread acts as the main thread
// and pumps it. run_exit_cleanup blocks the worker until that posted work has run, so returned is
// true by the time of the join.
TEST(ExitCleanUp, AskedFromAnotherThreadRunsOnTheMainThreadOnceAndIsWaitedFor) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder;
  builder.add_plugin(std::make_unique<ThreadNotingPlugin>(trace));
  Fixture f;
  auto app = f.build(std::move(builder));
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  std::atomic<bool> returned = false;
  std::thread worker([&] {
    run_exit_cleanup(handle);
    returned = true;
  });
  while (f.windows->pump() == 0) std::this_thread::yield();
  worker.join();
  EXPECT_TRUE(returned);
  // The clean-up already ran, so this call returns without posting anything. No pump is needed for
  // the join to finish.
  std::thread([&] { run_exit_cleanup(handle); }).join();  // already done: nothing more, no waiting
  EXPECT_EQ(trace->lines, std::vector<std::string>{"exit on main"});
}

// run_app still throws FatalError for the setup failure, but on_exit has already run on the main
// thread before the exception leaves it.
TEST(ExitCleanUp, AFailedLoopCleansUpBeforeItsErrorGoesOn) {
  auto trace = std::make_shared<Trace>();
  AppBuilder builder;
  builder.add_plugin(std::make_unique<ThreadNotingPlugin>(trace));
  builder.set_setup_step([](AppHandle&) -> Result<void> { return make_error("no window"); });
  Fixture f;
  auto app = f.build(std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_THROW(run_app(std::move(app).value()), FatalError);
  EXPECT_EQ(trace->lines, std::vector<std::string>{"exit on main"});
}

// restart_app is called from a detached thread while the main thread pumps forever, so the child
// can end only through the restart path. The callback given to ProcessPlugin receives the argument
// vector, with args[1] being "arg". It checks that exactly one clean-up line exists and that it is
// running on the main thread.
TEST(RestartAppDeathTest, AskedFromAnotherThreadRestartsOnTheMainThreadAfterTheCleanUp) {
  EXPECT_EXIT(
      {
        auto trace = std::make_shared<Trace>();
        const std::thread::id main_id = std::this_thread::get_id();
        AppBuilder builder;
        builder.add_plugin(std::make_unique<ThreadNotingPlugin>(trace));
        builder.add_plugin(std::make_unique<ProcessPlugin>([trace, main_id](const std::vector<std::string>& args) -> Result<void> {
          std::fprintf(stderr, "%s, then restart %s on %s\n", trace->lines.at(0).c_str(), args.at(1).c_str(),
                       trace->lines.size() == 1 && std::this_thread::get_id() == main_id ? "main" : "another thread");
          return {};
        }));
        Fixture f;
        auto app = f.build(std::move(builder));
        AppHandle handle = app->handle();
        std::thread([handle] { restart_app(handle); }).detach();
        for (;;) f.windows->pump();
      },
      ::testing::ExitedWithCode(0), "exit on main, then restart arg on main");
}

// run_blocking resumes the task with a result: 42 for the first job, and for the throwing job an
// error whose message is prefixed "blocking work failed: ". The promise hands the combined text to
// the test thread.
Task<> blocking_round_trip(AppHandle app, std::promise<std::string>* done) {
  auto answer = co_await run_blocking(app, [] { return 42; });
  auto failure = co_await run_blocking(app, []() -> int { throw std::runtime_error("boom"); });
  done->set_value(std::to_string(answer.value()) + " " + failure.error().message);
}

// The test never pumps the fake loop, and the future must still become ready within 10 s.
TEST(Runtime, BlockingWorkResumesTheTaskWithItsValueOrItsFailure) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  std::promise<std::string> done;
  auto result = done.get_future();
  spawn_task(app->handle(), blocking_round_trip(app->handle(), &done));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "42 blocking work failed: boom");
}

// Completes at once with twice its argument. Nested awaits give doubled(doubled(5)) = doubled(10)
// = 20.
Task<int> doubled(int n) { co_return n * 2; }
// Awaits a task and then throws "step 3 failed" for n = 3. The exception is rethrown at the
// awaiter's co_await, where the try block catches it, giving "20 step 3 failed".
Task<int> failing_after(int n) {
  co_await doubled(n);
  throw std::runtime_error("step " + std::to_string(n) + " failed");
}
Task<> awaits_values(std::promise<std::string>* done) {
  int value = co_await doubled(co_await doubled(5));
  std::string failure;
  try {
    co_await failing_after(3);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  done->set_value(std::to_string(value) + " " + failure);
}

TEST(Runtime, TasksYieldValuesAndPassExceptionsToTheirAwaiter) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  std::promise<std::string> done;
  auto result = done.get_future();
  spawn_task(app->handle(), awaits_values(&done));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "20 step 3 failed");
}

// Throws after resuming from blocking work, so the exception comes from a spawned task with no
// awaiter to catch it.
Task<> throws_on_a_worker(AppHandle app) {
  co_await run_blocking(app, [] { return 0; });
  throw std::runtime_error("the task failed");
}

TEST(Runtime, ASpawnedTasksExceptionStopsTheLoopAndLeavesRunApp) {
  Fixture f;
  auto app = f.build(AppBuilder());
  ASSERT_TRUE(app.ok());
  AppHandle handle = app->handle();
  // on_loop replaces the fake's loop body. It spawns the task and then pumps for up to about 10 s
  // (10000 tries with 1 ms sleeps when idle) until the loop is asked to quit.
  f.windows->on_loop = [&](FakeWindowSystem& windows) {
    spawn_task(handle, throws_on_a_worker(handle));
    for (int i = 0; i < 10000 && !f.log->quit; ++i) {
      if (windows.pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A logic_error is not caught by the runtime_error handler, so a loop that never quits fails
    // the test instead of passing silently.
    if (!f.log->quit) throw std::logic_error("the loop was not stopped");
  };
  try {
    run_app(std::move(app).value());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the task failed");
    return;
  }
  FAIL() << "run_app returned";
}

}  // namespace
}  // namespace kq
