/*
 * Builds platform errors in one message format and passes dropped failures to a process-wide trace
 * hook that any thread may set at any time.
 */
#include "result.h"

#include <atomic>

namespace kq {

namespace {
std::atomic<IgnoredFailureTrace> ignored_failure_trace{nullptr};
}  // namespace

Error os_error(std::string_view message, int code, SourceLocation location) {
  // For example, the message "open failed" with code 2 gives "open failed (os error 2)".
  return make_error(std::string(message) + " (os error " + std::to_string(code) + ")", ErrorKind::platform, location);
}

Error os_error(const std::error_code& code, SourceLocation location) {
  return os_error(code.message(), code.value(), location);
}

Error errno_error(int code, SourceLocation location) {
  return os_error(std::error_code(code, std::generic_category()), location);
}

void trace_ignored_failures(IgnoredFailureTrace trace) { ignored_failure_trace.store(trace); }

void report_ignored_failure(const Error& error, std::string_view why) {
  // With no hook set, the failure is dropped silently.
  if (auto trace = ignored_failure_trace.load()) trace(error, why);
}

}  // namespace kq
