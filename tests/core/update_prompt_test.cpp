/*
 * Checks the update prompt's text with and without release notes. It also checks the
 * AnswerChannel: send never blocks, the first value sent is the one received, and once every
 * sender is gone a receive gives no value.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/answer_channel.h"
#include "src/updates.h"

namespace kq {
namespace {

TEST(UpdatePrompt, TextWithAndWithoutNotes) {
  EXPECT_EQ(update_prompt_text("0.1.2", "0.1.1", ""),
            "Kestovar Desktop 0.1.2 is available (you have 0.1.1).\n\n\n\nInstall it now? The app will restart.");
  EXPECT_EQ(update_prompt_text("0.2.0", "0.1.1", "Faster start.\nFewer bugs."),
            "Kestovar Desktop 0.2.0 is available (you have 0.1.1).\n\nFaster start.\nFewer bugs.\n\n"
            "Install it now? The app will restart.");
}

TEST(AnswerChannel, SendingNeverWaitsAndAClosedChannelGivesNone) {
  {
    auto [sender, receiver] = AnswerChannel<bool>::make();
    sender.send(true);  // before anyone receives
    sender.send(false);
    // The later false is dropped, and true, sent first, is what receive gives.
    EXPECT_EQ(receiver.receive(), true);
  }
  {
    auto channel = AnswerChannel<bool>::make();
    auto receiver = channel.second;
    // The thread takes the only sender and ends, so the sender is destroyed before receive is
    // called.
    std::thread([sender = std::move(channel.first)] {}).join();  // the only sending end is gone
    EXPECT_EQ(receiver.receive(), std::nullopt);
  }
  {
    auto channel = AnswerChannel<bool>::make();
    auto receiver = channel.second;
    std::thread later([sender = std::move(channel.first)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sender.send(false);
    });
    // receive must wait for the value sent 20 ms later rather than return early with none.
    EXPECT_EQ(receiver.receive(), false);
    later.join();
  }
}

}  // namespace
}  // namespace kq
