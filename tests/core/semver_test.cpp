/*
 * Checks SemVer::parse against valid and invalid version strings, and requires that every accepted
 * text be written back unchanged by to_string. It also checks compare_precedence on a list in
 * ascending order, comparing each neighbouring pair in both directions. Build metadata stays in
 * the written text but must not change precedence.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(SemVer, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused texts have a leading v, a leading zero in a number or in a numeric pre-release
  // part, a missing part, an empty identifier, trailing space, or a major number too large for 64
  // bits.
  for (auto [text, ok] : std::initializer_list<Case>{{"0.1.1", true},
                                                     {"0.1.2-beta.1", true},
                                                     {"1.0.0-alpha+sha.5114f85", true},
                                                     {"1.0.0+build.1", true},
                                                     {"v0.2.0", false},
                                                     {"01.1.1", false},
                                                     {"1.1", false},
                                                     {"1.1.1-", false},
                                                     {"1.1.1-01", false},
                                                     {"1.1.1-beta..1", false},
                                                     {"1.1.1+", false},
                                                     {"1.1.1 ", false},
                                                     {"99999999999999999999.0.0", false},
                                                     {"", false}}) {
    auto v = SemVer::parse(text);
    EXPECT_EQ(v.ok(), ok) << text;
    if (v.ok()) {
      // Every accepted text here is already canonical, so writing the version back must give the
      // same string.
      EXPECT_EQ(v->to_string(), text);
    }
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardsExample) {
  // The ordering example of semver.org, plus build metadata that does not count.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Each neighbouring pair is compared both ways, and the list's order stands for the rest.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]).value();
    auto b = SemVer::parse(ordered[i + 1]).value();
    EXPECT_TRUE(compare_precedence(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(b, a) > 0);
  }
  EXPECT_TRUE(compare_precedence(SemVer::parse("1.0.0+a").value(), SemVer::parse("1.0.0+b").value()) == 0);
  // A pre-release sorts before its own release.
  EXPECT_TRUE(compare_precedence(SemVer::parse("0.1.1-beta.1").value(), SemVer::parse("0.1.1").value()) < 0);
}

}  // namespace
}  // namespace kq
