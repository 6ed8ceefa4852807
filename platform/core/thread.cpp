/*
 * Runs a body under its thread name, and turns a FatalError or any other std::exception escaping
 * it into a report and ThreadEnd::failed.
 */
#include "thread.h"

#include <exception>

#include "fatal.h"

namespace kq {

ThreadEnd run_as_named_thread(const std::string& name, const std::function<void()>& body) {
  set_thread_name(name);
  try {
    body();
  } catch (const FatalError& e) {
    report_fatal(e, name);
    return ThreadEnd::failed;
  } catch (const std::exception& e) {
    report_fatal(FatalError(e.what(), SourceLocation::current()), name);
    return ThreadEnd::failed;
  }
  return ThreadEnd::returned;
}

}  // namespace kq
