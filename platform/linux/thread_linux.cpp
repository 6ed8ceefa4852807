/*
 * Runs a function on a POSIX thread with a stack size the caller chooses, and waits for it to
 * finish.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "native.h"

namespace kq::native {

namespace {

void* thread_main(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_thread_and_join(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(std::strerror(rc), ErrorKind::platform);
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // The thread gets the address of the local body; joining before returning keeps that body alive
  // for the whole run.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return os_error(std::strerror(rc), rc);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kq::native
