/*
 * Checks that the mutex, window class and window title names are the identifier plus a fixed
 * suffix.
 */
#include "core/single_instance_names.h"

#include <gtest/gtest.h>

TEST(SingleInstanceNames, FormedFromTheIdentifier) {
  auto names = kq::single_instance_names("com.kestovar.desktop");
  EXPECT_EQ(names.mutex, "com.kestovar.desktop-sim");
  EXPECT_EQ(names.window_class, "com.kestovar.desktop-sic");
  EXPECT_EQ(names.window_title, "com.kestovar.desktop-siw");
}
