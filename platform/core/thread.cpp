#include "thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "fatal.h"

namespace kq {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  ThreadEnd end = ThreadEnd::returned;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  set_thread_name(start->name);
  try {
    start->body();
  } catch (const FatalError& e) {
    report_fatal(e, start->name);
    start->end = ThreadEnd::failed;
  } catch (const std::exception& e) {
    report_fatal(FatalError(e.what(), std::source_location::current()), start->name);
    start->end = ThreadEnd::failed;
  }
  return nullptr;
}

}  // namespace

Result<ThreadEnd> spawn_thread_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  ThreadStart start{name, std::move(body)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(std::strerror(rc));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  pthread_join(thread, nullptr);
  return start.end;
}

}  // namespace kq
