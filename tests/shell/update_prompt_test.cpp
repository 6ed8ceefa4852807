/*
 * Checks the update prompt's layout: a headline with both versions, the notes between blank lines,
 * then the restart question.
 */
#include <gtest/gtest.h>

#include "src/updates.h"

namespace kq {
namespace {

TEST(UpdatePrompt, TextWithAndWithoutNotes) {
  // Empty notes keep both separators, which leaves four newlines in a row.
  EXPECT_EQ(update_prompt_text("0.1.2", "0.1.1", ""),
            "Kestovar Desktop 0.1.2 is available (you have 0.1.1).\n\n\n\nInstall it now? The app will restart.");
  EXPECT_EQ(update_prompt_text("0.2.0", "0.1.1", "Faster start.\nFewer bugs."),
            "Kestovar Desktop 0.2.0 is available (you have 0.1.1).\n\nFaster start.\nFewer bugs.\n\n"
            "Install it now? The app will restart.");
}

}  // namespace
}  // namespace kq
