// The asynchronous runtime: detached tasks written as coroutines, a small pool of workers that run
// them, and a blocking pool for closures that wait. Made on first use.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "result.h"

namespace kq {

class AppHandle;

// A detached task. Starts when spawned; nothing waits for it.
class Task {
 public:
  struct promise_type {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept {}  // a task's failure ends it without a trace
  };
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }
  std::coroutine_handle<> release() { return std::exchange(handle_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs on one of the workers.
  void schedule(std::function<void()> work);
  // Runs on a thread of the blocking pool (grows as needed; idle threads are reused).
  void schedule_blocking(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The application's runtime, created on first use.
Runtime& async_runtime(const AppHandle& app);

// Starts a task on the runtime; the task runs on detached.
void spawn_task(const AppHandle& app, Task task);

// Awaitable result of run_blocking: the closure's value, or an error when it threw.
template <class T>
class BlockingAwaiter {
 public:
  BlockingAwaiter(Runtime& runtime, std::function<T()> work) : runtime_(runtime), work_(std::move(work)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    runtime_.schedule_blocking([this, waiting] {
      try {
        result_.emplace(work_());
      } catch (const std::exception& e) {
        result_.emplace(make_error(std::string("blocking work failed: ") + e.what()));
      } catch (...) {
        result_.emplace(make_error("blocking work failed"));
      }
      runtime_.schedule([waiting] { waiting.resume(); });
    });
  }
  Result<T> await_resume() { return std::move(*result_); }

 private:
  Runtime& runtime_;
  std::function<T()> work_;
  std::optional<Result<T>> result_;
};

// Runs a closure that may block on the blocking pool; the awaiting task gives up its worker meanwhile.
template <class F>
auto run_blocking(const AppHandle& app, F work) -> BlockingAwaiter<decltype(work())> {
  return BlockingAwaiter<decltype(work())>(async_runtime(app), std::function<decltype(work())()>(std::move(work)));
}

}  // namespace kq
