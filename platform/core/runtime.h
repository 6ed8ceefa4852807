// The asynchronous runtime: tasks written as coroutines, a small pool of workers that run them, and a
// blocking pool for closures that wait. Made on first use.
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

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      auto next = done.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
  void rethrow_failure() const {
    if (failure) std::rethrow_exception(failure);
  }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() {
    rethrow_failure();
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  void return_void() {}
  void take() { rethrow_failure(); }
};

}  // namespace detail

// A task that yields a T. Lazy: it starts when awaited (and resumes its awaiter when it ends, on the
// thread it ended on) or when spawned. An exception leaving it reaches whoever awaits it; a spawned
// task's exception reaches the event loop's failure path.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskPromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> task;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
        task.promise().continuation = waiting;
        return task;
      }
      T await_resume() { return task.promise().take(); }
    };
    return Awaiter{handle_};
  }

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

// Starts a task on a worker of the runtime; nothing waits for it. If it throws, the event loop stops and
// run_app throws the exception.
void spawn_task(const AppHandle& app, Task<> task);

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
