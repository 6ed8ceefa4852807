// A window system without a screen: records what the framework asks of it and runs posted tasks when
// the test pumps them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  AppProtocolForm protocol_form = AppProtocolForm::custom_scheme;
  std::map<std::string, AppProtocolService> protocols;

  // A request of the app protocol `name` as the backend makes it, and the framework's answer (waited for).
  AppProtocolResponse fetch(const std::string& name, AppProtocolRequest request) const {
    auto answered = std::make_shared<std::promise<AppProtocolResponse>>();
    auto answer = answered->get_future();
    protocols.at(name)(std::move(request), [answered](AppProtocolResponse response) { answered->set_value(std::move(response)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {0, "", "no answer"};
    return answer.get();
  }
};

// The settled outcome of a simulated page call, as the page's promise would see it.
struct PageCallOutcome {
  std::optional<Result<Json>> outcome;
  int replies = 0;
  bool replied_on_calling_thread = true;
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
  AppProtocolForm app_protocol_form() const override { return log_->protocol_form; }
  Result<void> register_app_protocol(const std::string& name, AppProtocolService service) override {
    log_->calls.push_back("protocol " + name);
    log_->protocols[name] = std::move(service);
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

  // A page call from a frame of the window `label` (window and web view labels are filled in), as the
  // backend reports it; the main frame's document is on `main_frame_url`, or on the caller's URL when none
  // is given. Call on the test's ("main") thread.
  std::shared_ptr<PageCallOutcome> call_page(const std::string& label, std::string command, const Json& args,
                                             std::string url, bool main_frame = true,
                                             std::optional<std::string> main_frame_url = std::nullopt) {
    return call_page_text(label, std::move(command), args.dump(), std::move(url), main_frame, std::move(main_frame_url));
  }
  // The same with the arguments' text as the backend passes it on, unread.
  std::shared_ptr<PageCallOutcome> call_page_text(const std::string& label, std::string command, std::string args,
                                                  std::string url, bool main_frame = true,
                                                  std::optional<std::string> main_frame_url = std::nullopt) {
    std::string main_url = main_frame_url.value_or(url);
    return deliver(label, PageCall{std::move(command), std::move(args),
                                   PageCaller{std::move(url), main_frame, label, label, std::move(main_url)}, {}});
  }
  // The same from the main frame with arguments the backend carries beside its message.
  std::shared_ptr<PageCallOutcome> call_page_carried(const std::string& label, std::string command,
                                                     std::function<Result<std::string>(std::size_t)> read_args,
                                                     std::string url) {
    std::string main_url = url;
    return deliver(label, PageCall{std::move(command), "",
                                   PageCaller{std::move(url), true, label, label, std::move(main_url)},
                                   std::move(read_args)});
  }
  std::shared_ptr<PageCallOutcome> deliver(const std::string& label, const PageCall& call) {
    auto settled = std::make_shared<PageCallOutcome>();
    for (std::size_t i = 0; i < log_->specs.size(); ++i) {
      if (log_->specs[i].label != label) continue;
      log_->events[i].page_call(call, [settled, caller = std::this_thread::get_id()](Result<Json> outcome) {
        settled->outcome = std::move(outcome);
        ++settled->replies;
        settled->replied_on_calling_thread = settled->replied_on_calling_thread && std::this_thread::get_id() == caller;
      });
    }
    return settled;
  }

  // Pumps posted tasks until the call has been answered, for at most `limit`.
  bool pump_until_answered(const PageCallOutcome& settled, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!settled.outcome && std::chrono::steady_clock::now() < end) {
      if (pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return settled.outcome.has_value();
  }

  // What the "event loop" does after the setup step, in tests of run_app.
  std::function<void(FakeWindowSystem&)> on_loop;

 private:
  std::shared_ptr<FakeWindowLog> log_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace kq::testing
