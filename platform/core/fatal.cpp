/*
 * Fatal errors are thrown as FatalError carrying the caller's source location. report_fatal prints
 * them together with a thread name that each thread keeps for itself through set_thread_name.
 */
#include "fatal.h"

#include <cstdio>

namespace kq {

FatalError::FatalError(std::string message, SourceLocation where)
    : std::runtime_error(std::move(message)), where_(where) {}

void fatal(std::string message, SourceLocation where) { throw FatalError(std::move(message), where); }

namespace {
// Each thread is "<unnamed>" until it calls set_thread_name.
thread_local std::string current_thread_name = "<unnamed>";
}

void set_thread_name(std::string name) { current_thread_name = std::move(name); }
const std::string& thread_name() { return current_thread_name; }

void report_fatal(const FatalError& error, std::string_view thread) {
  std::fprintf(stderr, "thread '%.*s' failed at %s:%u:\n%s\n", static_cast<int>(thread.size()), thread.data(),
               error.where().file_name(), static_cast<unsigned>(error.where().line()), error.what());
  std::fflush(stderr);
}

}  // namespace kq
