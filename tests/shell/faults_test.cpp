// The shipped build of the shell: its fault switches are not there.
#include "src/faults.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace kq {
namespace {

TEST(IgnoreFailureTest, TheShippedBuildWritesNothing) {
  faults::trace_ignored_failures();
  testing::internal::CaptureStderr();
  ignore_failure(Result<void>(make_error("gone")), "best effort");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kq
