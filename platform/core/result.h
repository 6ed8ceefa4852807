// Errors as values: a Result holds either a value or an Error with a user-readable message.
#pragma once

#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <variant>

namespace kq {

enum class ErrorKind { invalid_input, denied, not_found, platform, failed };

// Where an error was made. Not std::source_location: clang 14 with libstdc++ 12 (the fuzz build)
// lacks it, while both compilers have the builtins.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::failed;
  SourceLocation location;  // where the error was made
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::failed,
                        SourceLocation location = SourceLocation::current()) {
  return Error{std::move(message), kind, location};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// A failure the operating system reported: "<message> (os error <code>)".
Error os_error(std::string_view message, int code, SourceLocation location = SourceLocation::current());
// The same with the text of the code's own category.
Error os_error(const std::error_code& code, SourceLocation location = SourceLocation::current());
// The same for a C library's errno value.
Error errno_error(int code, SourceLocation location = SourceLocation::current());

// Returns the failure of a Result-returning expression from the enclosing function, unchanged.
#define KQ_TRY(expr)                                \
  do {                                              \
    auto kq_try_result_ = (expr);                   \
    if (!kq_try_result_) return kq_try_result_.error(); \
  } while (0)

// Declares `var` holding the value of a Result-returning expression, or returns its failure.
#define KQ_TRY_ASSIGN(var, expr)                    \
  auto var##_result_ = (expr);                      \
  if (!var##_result_) return var##_result_.error(); \
  auto var = std::move(var##_result_).value()

// Receives every failure dropped through ignore_failure; by default there is none.
using IgnoredFailureTrace = void (*)(const Error& error, std::string_view why);
void trace_ignored_failures(IgnoredFailureTrace trace);
void report_ignored_failure(const Error& error, std::string_view why);

// Drops a result whose failure the caller can do nothing about; `why` says why that is fine.
template <class T>
void ignore_failure(const Result<T>& result, std::string_view why) {
  if (!result) report_ignored_failure(result.error(), why);
}

}  // namespace kq
