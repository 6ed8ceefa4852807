/*
 * Checks GlobPattern. compile turns a pattern into a matcher, or into an invalid_input error.
 * matches tests the whole text case-sensitively with *, ? and bracket sets. text gives back the
 * pattern as it was written.
 */
#include "core/glob.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(GlobPattern, MatchesTheWholeTextCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // In sets, ! right after [ negates, a ] first is a member, and a - next to the closing ] is a
  // literal. Two stars in a row act as one *.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"main*", "main-2", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"https://*", "https://example.com/a/b?c#d", true},
      {"https://*", "http://example.com/", false},
      {"https://*", "HTTPS://example.com/", false},
      {"mailto:*", "mailto:someone@example.com", true},
      {"*.example.com/*", "https://a.b.example.com/x", true},
      {"*a*b*c", "xxaxxbxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "wina", false},
      {"win[!0-9]", "wina", true},
      {"win[!0-9]", "win7", false},
      {"[]]", "]", true},
      // A "-" before the closing "]" is a member, not a range.
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"a**b", "ab", true},
  };
  for (const Case& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob.ok()) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " against " << c.text;
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

TEST(GlobPattern, RefusesUnclosedSetsAndBackwardRanges) {
  // [] and [!] count as unclosed, since a ] right after [ or [! is a member. [z-a] has the ends of
  // its range in reverse order.
  for (const char* pattern : {"main[", "[abc", "[]", "[!]", "[z-a]"}) {
    auto glob = GlobPattern::compile(pattern);
    ASSERT_FALSE(glob.ok()) << pattern;
    EXPECT_EQ(glob.error().kind, ErrorKind::invalid_input);
  }
}

}  // namespace
}  // namespace kq
