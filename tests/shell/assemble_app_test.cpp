/*
 * Checks that assemble_app registers six plugins and reports their names in a fixed order, updater
 * first and opener last.
 */
#include <gtest/gtest.h>

#include "src/shell.h"

namespace kq {
namespace {

TEST(AssembleApp, TheSixFacilitiesInTheirOrder) {
  EXPECT_EQ(assemble_app().plugin_names(), (std::vector<std::string>{"updater", "dialog", "process", "single-instance",
                                                                     "deep-link", "opener"}));
}

}  // namespace
}  // namespace kq
