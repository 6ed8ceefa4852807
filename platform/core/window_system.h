// What a backend (GTK, Win32) gives the framework: native windows with a web view, and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kq {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;  // an external URL, loaded over the network
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::vector<std::string> init_scripts;  // main frame only, before the page's scripts, every load
};

// Calls from the backend into the framework, always on the main thread.
struct NativeWindowEvents {
  // A main-frame navigation, or a navigation of any frame to a scheme that no frame can show (mailto:,
  // tel:, the program's own); true lets it go on.
  std::function<bool(std::string_view url)> navigation;
  // A request to open a new window; the backend never opens one.
  std::function<void(std::string_view url)> new_window;
  std::function<void()> closed;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> unminimize() = 0;
  // Does nothing unless the window is visible, not minimised and not already in front.
  virtual Result<void> focus() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Result<void> init() = 0;
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) = 0;
  // Runs the event loop on the calling (main) thread: on_start first, then events until quit().
  virtual void run(const std::function<void()>& on_start) = 0;
  // Thread-safe: runs the task on the main thread, in order.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
};

}  // namespace kq
