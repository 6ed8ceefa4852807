/*
 * Checks the copy-data handoff of a command line. encode_copy_data joins the working folder and
 * the arguments with NUL bytes under id 1543. decode_copy_data splits them back again. It also
 * reads an older id 1542 form that is split at bars, and refuses any other id. Invalid UTF-8 comes
 * out as U+FFFD on both sides.
 */
#include "core/copy_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using kq::HandedOverCommandLine;

// The three UTF-8 bytes of U+FFFD, the replacement character that both encoding and decoding put
// in place of invalid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

TEST(CopyData, SecondLaunchFromAFolderWithADeepLink) {
  std::vector<std::string> args = {"C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe",
                                   "kestovardesktop://auth-callback?code=abc"};
  auto message = kq::encode_copy_data("C:\\Work", args);
  EXPECT_EQ(message.dw_data, 1543u);
  // The s suffix keeps the embedded NULs in the expected string, and no separator follows the last
  // argument.
  EXPECT_EQ(message.data, "C:\\Work\0C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe\0"
                          "kestovardesktop://auth-callback?code=abc"s);

  auto decoded = kq::decode_copy_data(message.dw_data, message.data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->working_dir, "C:\\Work");
  EXPECT_EQ(decoded->args, args);
}

TEST(CopyData, Encoding) {
  struct Case {
    const char* name;
    std::string working_dir;
    std::vector<std::string> args;
    std::string data;
  } cases[] = {
      {"no arguments", "/home/u", {}, "/home/u"},
      {"unreadable folder sent empty", "", {"k"}, "\0k"s},
      {"empty argument kept", "d", {"k", "", "x"}, "d\0k\0\0x"s},
      {"invalid UTF-8 replaced", "d\xFF", {"a\xC3"}, "d" + fffd + "\0a"s + fffd},
      {"a NUL ends its piece", "d\0junk"s, {"a\0b"s, "c"}, "d\0a\0c"s},
  };
  // Traced from the last case: the folder "d\0junk" keeps only "d", and "a\0b" keeps only "a", so
  // the message is "d\0a\0c". An empty folder still leaves the leading NUL.
  for (const auto& c : cases) {
    auto message = kq::encode_copy_data(c.working_dir, c.args);
    EXPECT_EQ(message.dw_data, kq::copy_data_handoff_id) << c.name;
    EXPECT_EQ(message.data, c.data) << c.name;
  }
}

TEST(CopyData, Decoding) {
  struct Case {
    const char* name;
    std::uint32_t dw_data;
    std::string data;
    HandedOverCommandLine expected;
  } cases[] = {
      {"no separator: all of it is the folder", 1543, "C:\\Work", {"C:\\Work", {}}},
      {"empty data", 1543, "", {"", {}}},
      {"empty pieces kept", 1543, "\0\0"s, {"", {"", ""}}},
      {"trailing separator gives an empty argument", 1543, "d\0k\0"s, {"d", {"k", ""}}},
      {"a bar is text in the current form", 1543, "d\0a|b"s, {"d", {"a|b"}}},
      {"invalid UTF-8 replaced", 1543, "d\xC0\x80\0\xE2\x82"s, {"d" + fffd + fffd, {fffd}}},
      {"older form splits at bars", 1542, "C:\\Work|k.exe|kestovardesktop://x", {"C:\\Work", {"k.exe", "kestovardesktop://x"}}},
      {"older form ends at its first NUL", 1542, "d|a\0|b"s, {"d", {"a"}}},
      {"older form, empty pieces", 1542, "||", {"", {"", ""}}},
      {"older form, no bar", 1542, "d", {"d", {}}},
  };
  // The current form splits at every NUL, so "d\0k\0" ends in an empty argument. The older form is
  // cut at its first NUL and then split at bars.
  for (const auto& c : cases) {
    auto decoded = kq::decode_copy_data(c.dw_data, c.data);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

// The ids just below and above both known forms also give no result.
TEST(CopyData, OtherMessagesAreNotDecoded) {
  for (std::uint32_t dw_data : {0u, 1u, 1541u, 1544u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(kq::decode_copy_data(dw_data, "d\0k"s)) << dw_data;
  }
}

}  // namespace
