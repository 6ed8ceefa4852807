// A window system without a screen: records what the framework asks of it and runs posted tasks when
// the test pumps them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/window_system.h"

namespace kq::testing {

struct FakeWindowLog {
  std::vector<std::string> calls;  // "create main", "navigate main URL", ...
  std::vector<NativeWindowEvents> events;
  std::vector<WindowSpec> specs;
  bool quit = false;
  std::string fail_create;  // non-empty: create_window fails with this
  std::string fail_init;    // non-empty: init (the display) fails with this
};

class FakeNativeWindow final : public NativeWindow {
 public:
  FakeNativeWindow(std::shared_ptr<FakeWindowLog> log, std::string label) : log_(std::move(log)), label_(std::move(label)) {}
  Result<void> navigate(const std::string& url) override { return record("navigate " + label_ + " " + url); }
  Result<void> unminimize() override { return record("unminimize " + label_); }
  Result<void> focus() override { return record("focus " + label_); }

 private:
  Result<void> record(std::string call) {
    log_->calls.push_back(std::move(call));
    return {};
  }
  std::shared_ptr<FakeWindowLog> log_;
  std::string label_;
};

class FakeWindowSystem final : public WindowSystem {
 public:
  explicit FakeWindowSystem(std::shared_ptr<FakeWindowLog> log) : log_(std::move(log)) {}
  Result<void> init() override {
    if (!log_->fail_init.empty()) return make_error(log_->fail_init);
    return {};
  }
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) override {
    if (!log_->fail_create.empty()) return make_error(log_->fail_create);
    log_->calls.push_back("create " + spec.label);
    log_->specs.push_back(spec);
    log_->events.push_back(std::move(events));
    return std::unique_ptr<NativeWindow>(std::make_unique<FakeNativeWindow>(log_, spec.label));
  }
  void run(const std::function<void()>& on_start) override {
    on_start();
    if (on_loop) on_loop(*this);
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  void quit() override { log_->quit = true; }

  // Runs the tasks posted so far, in order, on the calling thread.
  std::size_t pump() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }

  // What the "event loop" does after the setup step, in tests of run_app.
  std::function<void(FakeWindowSystem&)> on_loop;

 private:
  std::shared_ptr<FakeWindowLog> log_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace kq::testing
