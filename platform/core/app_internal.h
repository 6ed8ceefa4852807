// The application's insides, shared by the framework's own sources; nothing outside platform/core
// includes this.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app.h"
#include "commands.h"
#include "runtime.h"

namespace kq::detail {

struct WindowEntry {
  std::string label;
  std::unique_ptr<NativeWindow> native;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
};

struct AppInner {
  AppContext context;
  std::unique_ptr<WindowSystem> windows;
  std::vector<std::string> args;
  std::thread::id main_thread;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::size_t initialized_plugins = 0;
  SetupStep setup;

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex event_mutex;
  EventId next_event_id = 1;
  std::multimap<std::string, std::pair<EventId, EventHandler>, std::less<>> listeners;

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> window_table;
  bool window_built = false;  // app protocols can no longer be added
  bool backend_ready = false;  // the backend's init has run
  std::vector<std::pair<std::string, AppProtocolHandler>> app_protocols;
  std::map<std::string, CommandHandler, std::less<>> commands;
  std::vector<std::string> page_scripts;
  std::exception_ptr loop_failure;

  std::atomic<bool> cleaned_up{false};

  std::once_flag runtime_once;
  std::unique_ptr<Runtime> runtime;
};

struct AppAccess {
  static AppInner& inner(const AppHandle& app) { return *app.inner_; }
};

inline AppInner& inner_of(const AppHandle& app) { return AppAccess::inner(app); }

// Answers a page call: the access check, then the command's handler on the runtime.
void dispatch_page_call(const AppHandle& app, PageCall call, PageReply reply);

}  // namespace kq::detail
