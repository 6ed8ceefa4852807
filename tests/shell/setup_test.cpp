// The setup step on a screenless backend: what it does, in which order, and what a failing scheme
// registration changes (nothing).
#include <gtest/gtest.h>
#include <kq/site_settings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/plugin_deep_link.h"
#include "core/plugin_updater.h"
#include "fake_window_system.h"
#include "src/shell.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindowLog;
using testing::FakeWindowSystem;

// The setup step's effects: the window system's calls (the scheme registration is noted there too, to
// keep one order) and whether the update task has started.
struct Steps {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<FakeWindowLog> windows = std::make_shared<FakeWindowLog>();
  bool update_check_started = false;

  bool wait_for_update_check() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return update_check_started; });
  }
};

std::optional<App> shell_app(std::shared_ptr<Steps> steps, std::vector<std::string> args, bool registration_fails) {
  AppBuilder builder;
  UpdaterSystem system;
  // The update task's first call; failing here ends the task before any request goes out.
  system.program_path = [steps]() -> Result<std::string> {
    std::lock_guard lock(steps->mutex);
    steps->update_check_started = true;
    steps->changed.notify_all();
    return make_error("no program path in this test");
  };
  builder.add_plugin(std::make_unique<UpdaterPlugin>(system));
  builder.add_plugin(std::make_unique<DeepLinkPlugin>(
      [steps, registration_fails](const std::string& scheme, const std::string&) -> Result<void> {
        steps->windows->calls.push_back("register " + scheme);
        if (registration_fails) return make_error("the user's folders are read-only");
        return {};
      }));
  AppContext context;
  context.config.identifier = "com.kestovar.desktop";
  context.config.plugins["deep-link"] = Json::parse(R"({"desktop":{"schemes":["kestovardesktop"]}})");
  auto built = build_app(std::move(builder), std::move(context), std::make_unique<FakeWindowSystem>(steps->windows),
                         std::move(args));
  if (!built) return std::nullopt;
  return std::move(built).value();
}

TEST(SetupApp, StepsInOrderAndAFailingRegistrationChangesNothing) {
  const std::string home(site::home_url);
  for (bool registration_fails : {false, true}) {
    auto steps = std::make_shared<Steps>();
    auto app = shell_app(steps, {"/opt/kestovar", "kestovardesktop://auth-callback?code=abc"}, registration_fails);
    ASSERT_TRUE(app);
    AppHandle handle = app->handle();
    ASSERT_TRUE(setup_app(handle).ok()) << registration_fails;

    EXPECT_EQ(steps->windows->calls,
              (std::vector<std::string>{"register kestovardesktop", "create main", "navigate main " + home + "?code=abc",
                                        "unminimize main", "focus main"}))
        << "registration fails: " << registration_fails;
    const WindowSpec& spec = steps->windows->specs.at(0);
    EXPECT_EQ(spec.url, home);
    EXPECT_EQ(spec.title, "Kestovar Desktop");
    EXPECT_EQ(spec.inner_size->width, 1440);
    EXPECT_EQ(spec.inner_size->height, 900);
    EXPECT_EQ(spec.min_inner_size->width, 900);
    EXPECT_EQ(spec.min_inner_size->height, 600);
    EXPECT_EQ(spec.init_scripts, std::vector<std::string>{"window.__KQ_DESKTOP_APP = true;"});
    EXPECT_TRUE(steps->wait_for_update_check()) << "the update check starts; registration fails: " << registration_fails;

    // The deep-link listener is in place for the rest of the process.
    steps->windows->calls.clear();
    forward_command_line(handle, {"/opt/kestovar", "kestovardesktop://auth-callback?code=later"});
    EXPECT_EQ(steps->windows->calls, (std::vector<std::string>{"navigate main " + home + "?code=later",
                                                               "unminimize main", "focus main"}));
    steps->windows->events.at(0).closed();  // the window's hooks go with it
  }
}

TEST(SetupApp, AWindowThatCannotBeBuiltEndsTheStepWithItsErrorBeforeTheLinks) {
  auto steps = std::make_shared<Steps>();
  steps->windows->fail_create = "the web view could not be made";
  auto app = shell_app(steps, {"/opt/kestovar", "kestovardesktop://auth-callback?code=abc"}, false);
  ASSERT_TRUE(app);
  AppHandle handle = app->handle();
  auto result = setup_app(handle);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "the web view could not be made");
  EXPECT_EQ(steps->windows->calls, std::vector<std::string>{"register kestovardesktop"});
}

}  // namespace
}  // namespace kq
