#include "runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "app.h"
#include "app_internal.h"

namespace kq {

namespace {

// A queue served by threads, each started when work arrives and no idle one is waiting, up to
// `max_threads`: a program whose only task is a short check keeps one worker, not one per core.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t max_threads) : max_threads_(max_threads), shared_(std::make_shared<Shared>()) {}
  ~WorkQueue() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->ready.notify_all();
    for (auto& t : threads_) {
      // The last handle to the application can be dropped by one of our own workers: that thread
      // goes on with the shared part alone and stops when its work returns.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  void push(std::function<void()> work) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(work));
    if (shared_->idle < shared_->queue.size() && threads_.size() < max_threads_) start_thread();
    shared_->ready.notify_one();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };

  void start_thread() {
    threads_.emplace_back([shared = shared_] { serve(*shared); });
  }
  static void serve(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    while (true) {
      ++shared.idle;
      shared.ready.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
      --shared.idle;
      if (shared.stopping) return;
      auto work = std::move(shared.queue.front());
      shared.queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it holds may be the application itself: let go of it before the lock
      lock.lock();
    }
  }

  std::size_t max_threads_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Impl {
  WorkQueue workers{std::max(2u, std::thread::hardware_concurrency())};
  WorkQueue blocking{std::numeric_limits<std::size_t>::max()};
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}
Runtime::~Runtime() = default;

void Runtime::schedule(std::function<void()> work) { impl_->workers.push(std::move(work)); }
void Runtime::schedule_blocking(std::function<void()> work) { impl_->blocking.push(std::move(work)); }

Runtime& async_runtime(const AppHandle& app) {
  auto& inner = detail::inner_of(app);
  std::call_once(inner.runtime_once, [&] { inner.runtime = std::make_unique<Runtime>(); });
  return *inner.runtime;
}

namespace {

// The frame of a spawned task: started by hand, gone when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }  // run_detached catches everything
  };
  std::coroutine_handle<promise_type> handle;
};

// Holds the application weakly: a task must not keep it alive by failing.
Detached run_detached(std::weak_ptr<detail::AppInner> weak_app, Task<> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (auto app = AppHandle::upgrade(weak_app)) fail_event_loop(*app, failure);
  }
}

}  // namespace

void spawn_task(const AppHandle& app, Task<> task) {
  auto started = run_detached(app.downgrade(), std::move(task));
  async_runtime(app).schedule([h = started.handle] { h.resume(); });
}

}  // namespace kq
