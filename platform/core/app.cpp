/*
 * Builds and runs the application around a window backend held in a shared AppInner. build_app
 * initialises the facilities in order, then the backend, then registers the recorded app
 * protocols. run_app runs the setup step inside the event loop and, after the loop stops, either
 * rethrows a held failure or exits. Main-thread state such as the window table and protocol list
 * is touched directly on that thread, while other threads post work through the backend. Callbacks
 * given to the backend hold the application weakly and route exceptions to fail_event_loop; exit
 * clean-up runs each initialised facility's on_exit once, in reverse order.
 */
#include "app.h"

#include "app_internal.h"
#include "asset_protocol.h"
#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kq {


Plugin::Plugin(std::string name) : name_(std::move(name)) {
  if (name_ == "core" || name_ == framework_name) fatal("valid plugin");
}

void AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  // Replacing keeps no place: with A and B added and then a new A, the order becomes B, A.
  std::erase_if(plugins_, [&](const auto& p) { return p->name() == plugin->name(); });
  plugins_.push_back(std::move(plugin));
}

std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p->name());
  return names;
}

AppBuilder new_app_builder() { return AppBuilder(); }

const AppConfig& AppHandle::config() const { return inner_->context.config; }
const PackageInfo& AppHandle::package_info() const { return inner_->context.package_info; }
const std::vector<std::string>& AppHandle::args() const { return inner_->args; }
bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == inner_->main_thread; }

void AppHandle::manage_state_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(inner_->state_mutex);
  // A second call for the same type replaces the stored state.
  inner_->states[type] = std::move(state);
}

void* AppHandle::find_state_any(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second.get();
}

EventId listen_event(const AppHandle& app, std::string name, EventHandler handler) {
  auto& inner = detail::inner_of(app);
  std::lock_guard lock(inner.event_mutex);
  // Ids only grow, so sorting by id in emit_event restores the order listeners were added.
  EventId id = inner.next_event_id++;
  inner.listeners.emplace(std::move(name), std::make_pair(id, std::move(handler)));
  return id;
}

Result<void> emit_event(const AppHandle& app, std::string_view name, std::string payload_json) {
  auto& inner = detail::inner_of(app);
  std::vector<std::pair<EventId, EventHandler>> handlers;
  {
    // Handlers are copied out under the lock and run after it is released, so a handler may itself
    // listen or emit without taking this non-recursive mutex twice.
    std::lock_guard lock(inner.event_mutex);
    auto [first, last] = inner.listeners.equal_range(name);
    for (auto it = first; it != last; ++it) handlers.push_back(it->second);
  }
  std::sort(handlers.begin(), handlers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Event event{std::string(name), std::move(payload_json)};
  for (auto& [id, handler] : handlers) handler(event);
  return {};
}

namespace {

// Event-loop callbacks must not throw into the backend; a failure stops the loop instead.
// Holds the application weakly: the callbacks live inside it.
template <class F>
auto guarded(const AppHandle& app, F&& f) {
  // Only a weak reference is held: once the application is gone, an exception is swallowed rather
  // than reported.
  return [weak = app.downgrade(), f = std::forward<F>(f)](auto&&... args) {
    try {
      return f(std::forward<decltype(args)>(args)...);
    } catch (...) {
      if (auto app = AppHandle::upgrade(weak)) fail_event_loop(*app, std::current_exception());
      using R = decltype(f(std::forward<decltype(args)>(args)...));
      // A failed callback that returns a value gives that type's default; for the navigation
      // callback this is false, the opposite of the true given when no hook is set, so a throwing
      // hook stops the navigation.
      if constexpr (!std::is_void_v<R>) return R{};
    }
  };
}

std::shared_ptr<detail::WindowEntry> window_entry(const AppHandle& app, std::string_view label) {
  // The window table is read without a lock; callers reach it on the main thread, directly or
  // through a posted task.
  auto& table = detail::inner_of(app).window_table;
  auto it = table.find(label);
  return it == table.end() ? nullptr : it->second;
}

// Runs a window operation on the main thread; from another thread it is posted and reported as done.
Result<void> on_window(const AppHandle& app, const std::string& label,
                       std::function<Result<void>(NativeWindow&)> operation) {
  if (!app.on_main_thread()) {
    // Label and operation are copied into the task and the window is looked up again when it runs,
    // so a window closed meanwhile is skipped and its result never reaches the caller.
    detail::inner_of(app).windows->post(guarded(app, [app, label, operation = std::move(operation)] {
      if (auto entry = window_entry(app, label)) {
        ignore_failure(operation(*entry->native), "a posted window operation has no caller left to answer");
      }
    }));
    return {};
  }
  auto entry = window_entry(app, label);
  if (!entry) return make_error("window \"" + label + "\" not found");
  return operation(*entry->native);
}

}  // namespace

void AppHandle::run_on_main(std::function<void()> task) const {
  if (on_main_thread()) {
    task();
  } else {
    // Wrapped by guarded, so a throwing task stops the loop through fail_event_loop instead of
    // escaping into the backend.
    inner_->windows->post(guarded(*this, std::move(task)));
  }
}

WindowBuilder new_window_builder(const AppHandle& app, std::string label, const Url& external_url) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = external_url.href();
  return WindowBuilder(app, std::move(spec));
}

WindowBuilder& WindowBuilder::window_title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::window_inner_size(double width, double height) {
  spec_.inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::window_min_inner_size(double width, double height) {
  spec_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::window_init_script(std::string script) {
  spec_.init_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::navigation_hook(NavigationHook hook) {
  navigation_hook_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::new_window_hook(NewWindowHook hook) {
  new_window_hook_ = std::move(hook);
  return *this;
}

Result<Window> WindowBuilder::build_window() {
  if (!app_.on_main_thread()) return make_error("windows are built on the main thread");
  auto& inner = detail::inner_of(app_);
  if (inner.window_table.count(spec_.label)) {
    return make_error("a window with the label \"" + spec_.label + "\" already exists");
  }
  auto entry = std::make_shared<detail::WindowEntry>();
  entry->label = spec_.label;
  entry->navigation_hook = std::move(navigation_hook_);
  entry->new_window_hook = std::move(new_window_hook_);

  // The callbacks hold the entry and the application weakly, keeping neither alive; once the entry
  // is erased they fall back to letting navigation through and ignoring new-window requests.
  std::weak_ptr<detail::WindowEntry> weak = entry;
  AppHandle app = app_;
  NativeWindowEvents events;
  events.navigation = guarded(app, [weak](std::string_view text) {
    auto e = weak.lock();
    if (!e || !e->navigation_hook) return true;
    auto url = Url::parse(text);
    if (!url) return true;  // only URLs that parse are asked about
    return e->navigation_hook(*url);
  });
  events.new_window = guarded(app, [weak](std::string_view text) {
    auto e = weak.lock();
    if (!e || !e->new_window_hook) return;
    if (auto url = Url::parse(text)) e->new_window_hook(*url, NewWindowFeatures{});  // deny is all it can say
  });
  events.page_call = guarded(app, [weak_app = app.downgrade()](PageCall call, PageReply reply) {
    if (auto app = AppHandle::upgrade(weak_app)) detail::dispatch_page_call(*app, std::move(call), std::move(reply));
  });
  // Closing the last window quits the event loop, which is how run_app's loop ends normally.
  events.closed = guarded(app, [weak_app = app.downgrade(), label = spec_.label] {
    auto app = AppHandle::upgrade(weak_app);
    if (!app) return;
    auto& table = detail::inner_of(*app).window_table;
    table.erase(label);
    if (table.empty()) detail::inner_of(*app).windows->quit();
  });

  // The facilities' page scripts come before the program's own.
  spec_.page_scripts = inner.context.plugin_page_scripts;
  spec_.page_scripts.insert(spec_.page_scripts.end(), inner.page_scripts.begin(), inner.page_scripts.end());
  spec_.icon = inner.context.default_window_icon;
  // Set before create_window, so even a window that fails to build closes the time for registering
  // app protocols.
  inner.window_built = true;
  KQ_TRY_ASSIGN(native, inner.windows->create_window(spec_, std::move(events)));
  entry->native = std::move(native);
  // The entry joins the table only once its native window exists, so a failed build leaves the
  // label free.
  inner.window_table.emplace(spec_.label, std::move(entry));
  return Window(app_, spec_.label);
}

namespace {
// A scheme name and a host label at once; never one the web view already gives a meaning.
bool valid_protocol_name(std::string_view name) {
  static constexpr std::string_view web_schemes[] = {"about", "blob", "data", "file", "ftp",
                                                     "http", "https", "javascript", "ws", "wss"};
  // Example: "my-app2" passes; "2app" and "My" fail on the first character; "https" fails as a web
  // scheme; a 64-character name fails on length.
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  if (std::find(std::begin(web_schemes), std::end(web_schemes), name) != std::end(web_schemes)) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}
}  // namespace

namespace {

// An app protocol's requests wait here for one of a few threads of the blocking pool: a burst of fetches
// neither blocks the main loop nor takes a thread or a decode each.
class ProtocolQueue final : public std::enable_shared_from_this<ProtocolQueue> {
 public:
  explicit ProtocolQueue(AppProtocolHandler handler) : handler_(std::move(handler)) {}

  void push(Runtime& runtime, AppProtocolRequest request, AppProtocolAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      waiting_.emplace_back(std::move(request), std::move(answer));
      // At most max_running drains run at once; a request arriving when all are busy waits for one
      // of them. With a burst of ten requests, the first four each schedule a drain and the other
      // six wait in the deque.
      if (running_ == max_running) return;
      ++running_;
    }
    // The task holds the queue strongly, so the queue lives until every drain has finished.
    runtime.schedule_blocking([self = shared_from_this()] { self->drain(); });
  }

  static constexpr int max_running = 4;

 private:
  void drain() {
    for (;;) {
      std::pair<AppProtocolRequest, AppProtocolAnswer> job;
      {
        std::lock_guard lock(mutex_);
        // running_ drops under the same lock that sees the deque empty, so a later push sees a
        // free slot and schedules a new drain; no waiting request is left without one.
        if (waiting_.empty()) {
          --running_;
          return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
      AppProtocolResponse response;
      try {
        // The handler runs outside the lock, so pushes go on while a response is built.
        response = handler_(job.first);
      } catch (const std::exception&) {
        response = AppProtocolResponse{500, "", ""};  // a handler's fault ends no program
      }
      job.second(std::move(response));
    }
  }

  AppProtocolHandler handler_;
  std::mutex mutex_;
  std::deque<std::pair<AppProtocolRequest, AppProtocolAnswer>> waiting_;
  int running_ = 0;
};

// What the backend calls: only the form the backend serves is the protocol ("kq://evil.example/" is no
// page of the program's), and the handler runs off the main thread.
AppProtocolService protocol_service(const AppHandle& app, const std::string& name, AppProtocolHandler handler) {
  // One queue per protocol, shared by every copy of the returned service.
  auto queue = std::make_shared<ProtocolQueue>(std::move(handler));
  AppProtocolForm form = detail::inner_of(app).windows->app_protocol_form();
  return [weak = app.downgrade(), name, form, queue](AppProtocolRequest request, AppProtocolAnswer answer) {
    // The form check comes first, so a stray URL gets 404 even while the program is ending.
    if (!is_app_protocol_url(request.url, name, form)) return answer({404, "text/plain", "not found"});
    auto app = AppHandle::upgrade(weak);
    if (!app) return answer({503, "text/plain", "the program is ending"});
    queue->push(async_runtime(*app), std::move(request), std::move(answer));
  };
}

}  // namespace

Result<void> register_app_protocol(const AppHandle& app, std::string name, AppProtocolHandler handler) {
  if (!app.on_main_thread()) return make_error("app protocols are registered on the main thread");
  auto& inner = detail::inner_of(app);
  if (inner.window_built) return make_error("app protocols are registered before the first window");
  if (!valid_protocol_name(name)) {
    return make_error("\"" + name + "\" is not a valid app protocol name", ErrorKind::invalid_input);
  }
  // When embedded assets exist, the framework's own name is already taken, so registering it fails
  // here.
  for (const auto& [taken, _] : inner.app_protocols) {
    if (taken == name) return make_error("the app protocol \"" + name + "\" is already served", ErrorKind::invalid_input);
  }
  // Before the backend is ready the protocol is only recorded and build_app registers it later;
  // after that it is registered at once, still before any window.
  if (inner.backend_ready) KQ_TRY(inner.windows->register_app_protocol(name, protocol_service(app, name, handler)));
  inner.app_protocols.emplace_back(std::move(name), std::move(handler));
  return {};
}

std::optional<Window> find_window(const AppHandle& app, std::string_view label) {
  // The window table is main-thread state, so other threads get no window.
  if (!app.on_main_thread()) return std::nullopt;
  if (!window_entry(app, label)) return std::nullopt;
  return Window(app, std::string(label));
}

Result<void> navigate_window(const Window& window, const Url& url) {
  return on_window(window.app_, window.label_, [href = url.href()](NativeWindow& w) { return w.navigate(href); });
}
Result<void> unminimize_window(const Window& window) {
  return on_window(window.app_, window.label_, [](NativeWindow& w) { return w.unminimize(); });
}
Result<void> focus_window(const Window& window) {
  return on_window(window.app_, window.label_, [](NativeWindow& w) { return w.focus(); });
}

Result<App> build_app(AppBuilder builder, AppContext context, std::unique_ptr<WindowSystem> windows,
                      std::vector<std::string> args) {
  auto inner = std::make_shared<detail::AppInner>();
  inner->context = std::move(context);
  inner->windows = std::move(windows);
  inner->args = std::move(args);
  inner->main_thread = std::this_thread::get_id();
  inner->plugins = std::move(builder.plugins_);
  inner->setup = std::move(builder.setup_);
  AppHandle handle(inner);
  // The embedded files on the framework's own app protocol; no window opens it by itself. The table
  // lives in the context, as long as the backend that calls the handler.
  if (inner->context.assets) {
    auto assets = std::make_shared<AssetProtocol>(*inner->context.assets);
    inner->app_protocols.emplace_back(std::string(framework_name), [assets](const AppProtocolRequest& request) {
      return assets->serve(request);
    });
  }

  for (auto& plugin : inner->plugins) {
    const auto& settings = inner->context.config.plugins;
    // A facility with no entry in the configured settings gets a null pointer.
    auto it = settings.find(plugin->name());
    const Json* entry = it == settings.end() ? nullptr : &it->second;
    if (auto r = plugin->initialize(handle, entry); !r) {
      return make_error("failed to initialize plugin `" + plugin->name() + "`: " + r.error().message);
    }
    // Counted one by one so that exit clean-up calls on_exit only for the facilities initialised
    // so far.
    ++inner->initialized_plugins;
  }
  // After the facilities: a second launch has handed over and ended by now without opening the display.
  KQ_TRY(inner->windows->init());
  inner->backend_ready = true;
  // Registers the framework's protocol and any a facility recorded during initialize, in the order
  // recorded.
  for (auto& [name, handler] : inner->app_protocols) {
    KQ_TRY(inner->windows->register_app_protocol(name, protocol_service(handle, name, handler)));
  }
  return App(handle);
}

void fail_event_loop(const AppHandle& app, std::exception_ptr error) {
  if (!app.on_main_thread()) {
    detail::inner_of(app).windows->post([weak = app.downgrade(), error] {
      if (auto app = AppHandle::upgrade(weak)) fail_event_loop(*app, error);
    });
    return;
  }
  auto& inner = detail::inner_of(app);
  // Only the first failure is kept; later ones still quit the loop but are dropped.
  if (!inner.loop_failure) inner.loop_failure = error;
  inner.windows->quit();
}

void run_app(App app) {
  AppHandle handle = app.handle();
  auto& inner = detail::inner_of(handle);
  inner.windows->run([&] {
    try {
      if (auto r = inner.setup(handle); !r) {
        fatal("Failed to setup app: error encountered during setup hook: " + r.error().message);
      }
    } catch (...) {
      // An exception from the setup step is held like any loop failure and thrown after the loop
      // stops.
      fail_event_loop(handle, std::current_exception());
    }
  });
  if (inner.loop_failure) {
    run_exit_cleanup(handle);  // the failure ends the process too: nothing of the facilities stays behind
    std::rethrow_exception(inner.loop_failure);
  }
  exit_app(handle, 0);
}

void run_exit_cleanup(const AppHandle& app) {
  auto& inner = detail::inner_of(app);
  // A quick check before any posting; the exchange below is what makes the clean-up run once.
  if (inner.cleaned_up) return;
  if (!app.on_main_thread()) {
    // The facilities' clean-up works on main-loop state (the single-instance guard's sources): it runs
    // there, and this thread waits for it a bounded time; a loop that has stopped never runs it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The task holds the promise too, so it can still set it after this thread has stopped
    // waiting.
    app.run_on_main([app, done] {
      run_exit_cleanup(app);
      done->set_value();
    });
    (void)finished.wait_for(exit_cleanup_wait);
    return;
  }
  if (inner.cleaned_up.exchange(true)) return;
  AppHandle handle = app;
  // i-- > 0 counts down from the count: with three facilities initialised it calls indexes 2, 1,
  // 0, and with none it calls nothing.
  for (std::size_t i = inner.initialized_plugins; i-- > 0;) inner.plugins[i]->on_exit(handle);
}

void exit_app(const AppHandle& app, int code) {
  run_exit_cleanup(app);
  exit_process(code);
}

void exit_process(int code) {
  // _Exit flushes no stdio buffers, so every open output stream is flushed first.
  std::fflush(nullptr);
  // Threads of the runtime may still run; leave without running static destructors under them (nothing
  // is registered with at_quick_exit, and mingw has no quick_exit).
  std::_Exit(code);
}

}  // namespace kq
