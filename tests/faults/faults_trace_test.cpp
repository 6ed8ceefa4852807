// Linked against the -faults build of the shell.
#include <gtest/gtest.h>

#include <string>

#include "core/result.h"
#include "src/faults.h"

namespace kq {
namespace {

// Only the failed Result produces output; the successful one on the next line writes nothing, so
// the captured standard error must hold exactly one line.
TEST(FaultsTraceTest, IgnoredFailuresGoToStderrWithWhereTheyWereMade) {
  faults::trace_ignored_failures();
  testing::internal::CaptureStderr();
  // __LINE__ + 1 is the line of the first ignore_failure call, which the trace must report; a line
  // inserted between them breaks the expected text.
  const unsigned line = __LINE__ + 1;
  ignore_failure(Result<void>(make_error("window gone", ErrorKind::not_found)), "raising the window is best effort");
  ignore_failure(Result<void>(), "not written");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "ignored failure at " __FILE__ ":" + std::to_string(line) +
                         ": window gone (raising the window is best effort)\n");
}

}  // namespace
}  // namespace kq
