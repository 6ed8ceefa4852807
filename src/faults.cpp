/*
 * Environment switches for tests. With KQ_FAULT_INJECTION defined, fault reads a named variable
 * and the helpers act on its value; without it, every function returns its input or nothing. The
 * window wrapper is a decorator over the real backend. The navigation delay parses its variable
 * again on every call, so a malformed value ends the process at the first navigation.
 */
#include "faults.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/fatal.h"

namespace kq::faults {

#ifdef KQ_FAULT_INJECTION

std::optional<std::string> fault(const char* name) {
  // The text is copied, so later changes to the environment do not alter the returned value.
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

namespace {
// Forwards every call to the wrapped backend except create_window, which returns the stored text
// as an error, so the event loop and protocol registration keep working while no window can be
// built.
class FailingWindows final : public WindowSystem {
 public:
  FailingWindows(std::unique_ptr<WindowSystem> inner, std::string error)
      : inner_(std::move(inner)), error_(std::move(error)) {}
  Result<void> init() override { return inner_->init(); }
  AppProtocolForm app_protocol_form() const override { return inner_->app_protocol_form(); }
  Result<void> register_app_protocol(const std::string& name, AppProtocolService service) override {
    return inner_->register_app_protocol(name, std::move(service));
  }
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec&, NativeWindowEvents) override {
    return make_error(error_);
  }
  void run(const std::function<void()>& on_start) override { inner_->run(on_start); }
  void post(std::function<void()> task) override { inner_->post(std::move(task)); }
  void quit() override { inner_->quit(); }

 private:
  std::unique_ptr<WindowSystem> inner_;
  std::string error_;
};
}  // namespace

std::unique_ptr<WindowSystem> wrap_window_system(std::unique_ptr<WindowSystem> windows) {
  if (auto error = fault("KQ_FAULT_WINDOW")) return std::make_unique<FailingWindows>(std::move(windows), *error);
  return windows;
}

void delay_navigation_answer(const std::string& url) {
  auto slow = fault("KQ_FAULT_SLOW_NAVIGATION");
  if (!slow) return;
  const std::size_t space = slow->find(' ');
  unsigned milliseconds = 0;
  const char* digits_end = slow->data() + (space == std::string::npos ? slow->size() : space);
  auto [end, error] = std::from_chars(slow->data(), digits_end, milliseconds);
  if (space == std::string::npos || error != std::errc() || end != digits_end) {
    fatal("KQ_FAULT_SLOW_NAVIGATION must be \"<milliseconds> <URL>\"");
  }
  if (url == std::string_view(*slow).substr(space + 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

void trace_ignored_failures() {
  // why is a string_view, so it is printed with an explicit length rather than as a C string.
  kq::trace_ignored_failures([](const Error& error, std::string_view why) {
    std::fprintf(stderr, "ignored failure at %s:%u: %s (%.*s)\n", error.location.file_name(),
                 error.location.line(), error.message.c_str(), static_cast<int>(why.size()),
                 why.data());
  });
}

#else

std::optional<std::string> fault(const char*) { return std::nullopt; }
std::unique_ptr<WindowSystem> wrap_window_system(std::unique_ptr<WindowSystem> windows) { return windows; }
void delay_navigation_answer(const std::string&) {}
void trace_ignored_failures() {}

#endif

}  // namespace kq::faults
