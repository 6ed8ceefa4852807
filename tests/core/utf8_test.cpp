#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

// What one sequence takes: a whole well-formed sequence, or the maximal subpart of an ill-formed one.
TEST(Utf8Sequence, LengthAndForm) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t length;
    bool well_formed;
  } cases[] = {
      {"ASCII", "a\xC3\xA9", 1, true},
      {"NUL", "\0x"s, 1, true},
      {"two bytes", "\xC3\xA9", 2, true},
      {"lowest two-byte", "\xC2\x80", 2, true},
      {"three bytes", "\xE2\x82\xAC", 3, true},
      {"lowest three-byte", "\xE0\xA0\x80", 3, true},
      {"last before the surrogates", "\xED\x9F\xBF", 3, true},
      {"first after the surrogates", "\xEE\x80\x80", 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 4, true},
      {"lowest four-byte", "\xF0\x90\x80\x80", 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, true},
      {"overlong two-byte lead C0", "\xC0\x80", 1, false},
      {"overlong two-byte lead C1", "\xC1\xBF", 1, false},
      {"overlong three-byte", "\xE0\x9F\xBF", 1, false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 1, false},
      {"high surrogate", "\xED\xA0\x80", 1, false},
      {"low surrogate", "\xED\xBF\xBF", 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
      {"lead F5", "\xF5\x80\x80\x80", 1, false},
      {"lead FF", "\xFF", 1, false},
      {"lone continuation", "\x80", 1, false},
      {"truncated two-byte", "\xC3", 1, false},
      {"truncated three-byte", "\xE2\x82", 2, false},
      {"truncated four-byte", "\xF0\x9F\x98", 3, false},
      {"cut by ASCII", "\xF0\x9F" "a", 2, false},
      {"cut by a new lead", "\xE2\xE2\x82\xAC", 1, false},
  };
  for (const auto& c : cases) {
    kq::Utf8Sequence sequence = kq::next_utf8_sequence(c.in);
    EXPECT_EQ(sequence.length, c.length) << c.name;
    EXPECT_EQ(sequence.well_formed, c.well_formed) << c.name;
    EXPECT_EQ(kq::is_utf8(c.in.substr(0, c.length)), c.well_formed) << c.name;
  }
}

// Replacement of maximal subparts: each maximal prefix of a would-be sequence becomes one U+FFFD.
TEST(SanitizeUtf8, MaximalSubparts) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"valid text untouched", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"Unicode's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
      {"overlong two-byte", "\xC0\x80", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\x80", fffd + fffd + fffd},
      {"overlong four-byte", "\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid lead bytes", "\xF5\xFE\xFF", fffd + fffd + fffd},
      {"lone continuation", "\x80", fffd},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + fffd},
      {"ASCII ends a sequence and is kept", "\xE2\x82" "a", fffd + "a"},
      {"NUL ends a sequence and is kept", "\xC3\0"s, fffd + "\0"s},
      {"byte order mark kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kq::sanitize_utf8(c.in), c.out) << c.name;
    EXPECT_EQ(kq::is_utf8(c.in), c.in == c.out) << c.name;
  }
}

// As Windows counts a path: a surrogate pair above U+FFFF, one unit for each replaced subpart.
TEST(Utf16Length, UnitsOfTheDecodedText) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t units;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "C:\\x", 4},
      {"two and three bytes are one unit", "\xC3\xA9\xE2\x82\xAC", 2},
      {"four bytes are a pair", "\xF0\x9F\x98\x80", 2},
      {"a truncated four-byte sequence is one replacement", "\xF0\x9F\x98", 1},
      {"each byte of an overlong form is a replacement", "\xC0\x80", 2},
      {"a surrogate is three replacements", "\xED\xA0\x80", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(kq::utf16_length(c.in), c.units) << c.name;
}

}  // namespace
