/*
 * Checks sealed_file and read_sealed_file together. Text written by sealed_file must read back
 * unchanged, and its descriptor must refuse further writes and growth. read_sealed_file must turn
 * away descriptors whose content could still change: memfds with no seals or only some of them, a
 * pipe, and a file on disk. It must also turn away content above the size limit. memfd_with builds
 * the partly sealed inputs.
 */
#include "linux/sealed_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace kq::linux_os {
namespace {

// Writes the text first and adds the seal bits only afterwards, because a write seal added earlier
// would make the write fail. With seals 0 the memfd stays fully writable.
Fd memfd_with(const std::string& text, int seals) {
  Fd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (seals) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(SealedFile, WhatItWritesReadsBackWhole) {
  // Covers empty text, a short multibyte UTF-8 string, and 5 << 20 = 5242880 bytes of 'x', which
  // sits exactly at the 5 << 20 limit passed to the read below.
  for (const std::string& text : {std::string(), std::string("{\"text\":\"é ✓\"}"), std::string(5u << 20, 'x')}) {
    Fd fd = sealed_file("test", text);
    ASSERT_TRUE(fd);
    EXPECT_EQ(::write(fd.get(), "y", 1), -1) << "the file no longer takes writes";
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(text.size() + 1)), -1) << "nor grows";
    auto read = read_sealed_file(fd.get(), 5u << 20);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, text);
  }
}

TEST(SealedFile, OnlyAFileWhoseContentIsFixedAndWithinTheLimitIsRead) {
  char folder_template[] = "/tmp/kq-sealed-file-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder_template));
  const std::string folder = folder_template;
  struct Case {
    const char* what;
    std::function<Fd()> make;
    const char* error;
  };
  // The second case lacks only the write seal and the third lacks only the grow seal, so each
  // missing seal alone must be enough for a refusal. The last case is properly sealed and fails on
  // size alone.
  const Case cases[] = {
      {"a memfd without seals", [] { return memfd_with("{}", 0); }, "the file is not sealed against change"},
      {"a memfd that can still be written",
       [] { return memfd_with("{}", F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL); },
       "the file is not sealed against change"},
      {"a memfd that can still grow", [] { return memfd_with("{}", F_SEAL_WRITE | F_SEAL_SHRINK); },
       "the file is not sealed against change"},
      {"a pipe",
       [] {
         int ends[2];
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         ::close(ends[1]);
         return Fd(ends[0]);
       },
       "the file is not sealed against change"},
      {"a file on disk",
       [&folder] {
         Fd fd(::open((folder + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::write(fd.get(), "{}", 2), 2);
         return fd;
       },
       "the file is not sealed against change"},
      {"one byte over the limit", [] { return sealed_file("test", std::string(1025, 'x')); },
       "the file is larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd fd = c.make();
    ASSERT_TRUE(fd);
    auto read = read_sealed_file(fd.get(), 1024);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.error);
  }
  // 1024 bytes against a limit of 1024 succeeds, so the limit counts as allowed.
  EXPECT_TRUE(read_sealed_file(sealed_file("test", std::string(1024, 'x')).get(), 1024).ok()) << "the limit itself";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kq::linux_os
