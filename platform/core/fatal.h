// Fatal errors: the start-up faults that end the process with exit code 101.
// They travel as exceptions to the process entry (or a thread's edge), which writes the report.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "result.h"

namespace kq {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, SourceLocation where);
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

[[noreturn]] void fatal(std::string message, SourceLocation where = SourceLocation::current());

// The name the current thread goes by in fatal-error reports ("main" for the process entry's thread).
void set_thread_name(std::string name);
const std::string& thread_name();

// Writes "thread 'NAME' failed at FILE:LINE:\nMESSAGE\n" to standard error.
void report_fatal(const FatalError& error, std::string_view thread);

// The process entry's exit code for a fatal error that reaches it.
inline constexpr int fatal_exit_code = 101;

}  // namespace kq
