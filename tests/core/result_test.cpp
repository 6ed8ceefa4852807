/*
 * Tests the error type and the helpers built on Result. make_error records a message, a kind
 * (failed when none is given) and the source location of its call. KQ_TRY_ASSIGN and KQ_TRY return
 * the first failure from the enclosing function unchanged and skip the rest of it. ignore_failure
 * passes a failure and its reason to the hook set by trace_ignored_failures, or drops the failure
 * when no hook is set.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

TEST(ErrorTest, RecordsKindAndWhereItWasMade) {
  // The expected line is the next one, so the recorded location must be the caller's and not a
  // line inside make_error.
  const unsigned line = __LINE__ + 1;
  Error error = make_error("no such file", ErrorKind::not_found);
  EXPECT_EQ(error.message, "no such file");
  EXPECT_EQ(error.kind, ErrorKind::not_found);
  EXPECT_EQ(error.location.line(), line);
  EXPECT_TRUE(std::string(error.location.file_name()).ends_with("result_test.cpp"));
  EXPECT_EQ(make_error("anything").kind, ErrorKind::failed);
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error(std::string("not a digit: ") + c, ErrorKind::invalid_input);
  return c - '0';
}

// steps counts the digits added, which shows how far the loop got before a macro returned.
Result<int> sum_of_digits(const std::string& text, int& steps) {
  int sum = 0;
  for (char c : text) {
    KQ_TRY_ASSIGN(digit, parse_digit(c));
    KQ_TRY(digit == 7 ? Result<void>(make_error("seven", ErrorKind::denied)) : Result<void>());
    sum += digit;
    ++steps;
  }
  return sum;
}

TEST(TryTest, ReturnsTheFirstFailureUnchangedAndStopsThere) {
  int steps = 0;
  auto direct = parse_digit('x');
  // '1' and '2' are added, then 'x' fails, so steps is 2 and '4' is never read.
  auto tried = sum_of_digits("12x4", steps);
  ASSERT_FALSE(tried);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(tried.error().message, direct.error().message);
  EXPECT_EQ(tried.error().kind, ErrorKind::invalid_input);
  // The location equals that of direct's error, because the error made in parse_digit passes
  // through KQ_TRY_ASSIGN without being remade.
  EXPECT_EQ(tried.error().location.line(), direct.error().location.line());

  steps = 0;
  // '1' is added; then 7 parses, but KQ_TRY returns the denied error before 7 is added, so steps
  // is 1.
  auto denied = sum_of_digits("172", steps);
  ASSERT_FALSE(denied);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(denied.error().kind, ErrorKind::denied);
}

TEST(TryTest, PassesValuesThroughOnSuccess) {
  int steps = 0;
  auto sum = sum_of_digits("1234", steps);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 10);
  EXPECT_EQ(steps, 4);
}

// Global, so the hook, a lambda without captures, can reach it.
std::vector<std::string> traced;

TEST(IgnoreFailureTest, ReportsOnlyFailuresWithTheirReason) {
  trace_ignored_failures([](const Error& error, std::string_view why) {
    traced.push_back(error.message + " / " + std::string(why));
  });
  ignore_failure(Result<void>(), "fine either way");
  ignore_failure(Result<int>(3), "fine either way");
  ignore_failure(Result<void>(make_error("gone")), "best effort");
  // Once the hook is cleared, the failure below is dropped without a trace.
  trace_ignored_failures(nullptr);
  ignore_failure(Result<void>(make_error("untraced")), "best effort");
  EXPECT_EQ(traced, std::vector<std::string>{"gone / best effort"});
}

}  // namespace
}  // namespace kq
