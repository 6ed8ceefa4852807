// The application framework: builder with ordered facilities and a setup step, the application handle
// (state, events, windows), exit and restart. Window work happens on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "context.h"
#include "fatal.h"
#include "result.h"
#include "url.h"
#include "window_system.h"

namespace kq {

inline constexpr std::string_view framework_name = "kq";

namespace detail {
struct AppInner;
struct AppAccess;
}  // namespace detail

class AppHandle;
class App;
[[noreturn]] void run_app(App app);

// A facility ("plugin"): initialised by build_app in registration order with its PluginSettings entry.
class Plugin {
 public:
  // "core" and the framework's own name are reserved: a fatal "valid plugin".
  explicit Plugin(std::string name);
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& name() const { return name_; }
  virtual Result<void> initialize(AppHandle& app, const Json* settings) = 0;
  // Part of the application's exit clean-up; called in reverse order of initialisation.
  virtual void on_exit(AppHandle&) {}

 private:
  std::string name_;
};

using SetupStep = std::function<Result<void>(AppHandle& app)>;

class AppBuilder {
 public:
  // Removes any facility of the same name, then appends this one.
  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_setup_step(SetupStep step) { setup_ = std::move(step); }
  std::vector<std::string> plugin_names() const;

 private:
  friend class App;
  friend Result<App> build_app(AppBuilder builder, AppContext context, std::unique_ptr<WindowSystem> windows,
                               std::vector<std::string> args);
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupStep setup_ = [](AppHandle&) { return Result<void>(); };
};

AppBuilder new_app_builder();

// A cheap, copyable reference to the running application; safe to use from any thread.
class AppHandle {
 public:
  const AppConfig& config() const;
  const PackageInfo& package_info() const;
  // The process's command line, program first.
  const std::vector<std::string>& args() const;
  bool on_main_thread() const;
  // Runs the task on the main thread: at once when called there, otherwise posted to the event loop.
  void run_on_main(std::function<void()> task) const;

  template <class T>
  void manage_state(std::shared_ptr<T> state) const {
    manage_state_any(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state_any(std::type_index(typeid(T))));
  }

  std::weak_ptr<detail::AppInner> downgrade() const { return inner_; }
  static std::optional<AppHandle> upgrade(const std::weak_ptr<detail::AppInner>& weak) {
    if (auto inner = weak.lock()) return AppHandle(std::move(inner));
    return std::nullopt;
  }

 private:
  friend class App;
  friend struct detail::AppAccess;
  friend Result<App> build_app(AppBuilder, AppContext, std::unique_ptr<WindowSystem>, std::vector<std::string>);
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  void manage_state_any(std::type_index type, std::shared_ptr<void> state) const;
  void* find_state_any(std::type_index type) const;

  std::shared_ptr<detail::AppInner> inner_;
};

inline AppHandle clone_app_handle(const AppHandle& app) { return app; }

// The state a facility keeps with the application; a missing state is a fatal error.
template <class T>
T& app_state(const AppHandle& app) {
  T* state = app.try_state<T>();
  if (!state) fatal(std::string("state not managed for ") + typeid(T).name());
  return *state;
}
template <class T>
T* try_app_state(const AppHandle& app) {
  return app.try_state<T>();
}

// Events: handlers run synchronously, on the emitting thread, in the order they were added.
struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using EventId = std::uint64_t;
using EventHandler = std::function<void(const Event&)>;
EventId listen_event(const AppHandle& app, std::string name, EventHandler handler);
Result<void> emit_event(const AppHandle& app, std::string_view name, std::string payload_json);

// Windows.
using NavigationHook = std::function<bool(const Url&)>;
enum class NewWindowDecision { deny };
struct NewWindowFeatures {};
using NewWindowHook = std::function<NewWindowDecision(const Url&, NewWindowFeatures)>;

class Window {
 public:
  const std::string& label() const { return label_; }

 private:
  friend class WindowBuilder;
  friend std::optional<Window> find_window(const AppHandle&, std::string_view);
  friend Result<void> navigate_window(const Window&, const Url&);
  friend Result<void> unminimize_window(const Window&);
  friend Result<void> focus_window(const Window&);
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  AppHandle app_;
  std::string label_;
};

class WindowBuilder {
 public:
  WindowBuilder& window_title(std::string title);
  WindowBuilder& window_inner_size(double width, double height);
  WindowBuilder& window_min_inner_size(double width, double height);
  WindowBuilder& window_init_script(std::string script);
  WindowBuilder& navigation_hook(NavigationHook hook);
  WindowBuilder& new_window_hook(NewWindowHook hook);

  // On the main thread: creates the window and its web view and starts loading the URL.
  Result<Window> build_window();

 private:
  friend WindowBuilder new_window_builder(const AppHandle&, std::string, const Url&);
  WindowBuilder(AppHandle app, WindowSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}
  AppHandle app_;
  WindowSpec spec_;
  NavigationHook navigation_hook_;
  NewWindowHook new_window_hook_;
};

WindowBuilder new_window_builder(const AppHandle& app, std::string label, const Url& external_url);
// Serves the app protocol `name` (lowercase letters, digits and "-", starting with a letter) in every
// window; on the main thread, before the first window is built.
Result<void> register_app_protocol(const AppHandle& app, std::string name, AppProtocolHandler handler);
inline Result<Window> build_window(WindowBuilder& builder) { return builder.build_window(); }
std::optional<Window> find_window(const AppHandle& app, std::string_view label);
// Window operations: carried out at once on the main thread, posted to the event loop from others.
// Each fails once the window has been closed.
Result<void> navigate_window(const Window& window, const Url& url);
Result<void> unminimize_window(const Window& window);
Result<void> focus_window(const Window& window);

class App {
 public:
  AppHandle handle() const { return handle_; }

 private:
  friend Result<App> build_app(AppBuilder, AppContext, std::unique_ptr<WindowSystem>, std::vector<std::string>);
  friend void run_app(App app);
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle handle_;
};

// Initialises every facility in registration order, then the backend; the first failure is returned.
Result<App> build_app(AppBuilder builder, AppContext context, std::unique_ptr<WindowSystem> windows,
                      std::vector<std::string> args);
// Runs the event loop: the setup step first, then events until the last window closes, then exits 0.
// A failing setup step becomes a fatal error thrown out of here once the loop has stopped.
[[noreturn]] void run_app(App app);

// The application's exit clean-up (facilities' on_exit, reverse order); runs once, later calls do nothing.
// Always on the main thread: called from another thread, it asks the event loop and waits for it there,
// at most exit_cleanup_wait.
inline constexpr std::chrono::milliseconds exit_cleanup_wait{10000};
void run_exit_cleanup(const AppHandle& app);
// Clean-up, then ends the process.
[[noreturn]] void exit_app(const AppHandle& app, int code);
// Ends the process at once, without clean-up (standard streams are flushed).
[[noreturn]] void exit_process(int code);

// A failure inside an event-loop callback or a task: held until the loop has stopped, then thrown out of
// run_app. From another thread it is posted to the event loop.
void fail_event_loop(const AppHandle& app, std::exception_ptr error);

}  // namespace kq
