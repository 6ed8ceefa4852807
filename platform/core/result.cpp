#include "result.h"

#include <atomic>

namespace kq {

namespace {
std::atomic<IgnoredFailureTrace> ignored_failure_trace{nullptr};
}  // namespace

void trace_ignored_failures(IgnoredFailureTrace trace) { ignored_failure_trace.store(trace); }

void report_ignored_failure(const Error& error, std::string_view why) {
  if (auto trace = ignored_failure_trace.load()) trace(error, why);
}

}  // namespace kq
