/*
 * Checks the percent-encoding sets the URL code uses, and how the encoder treats UTF-8. Each set's
 * output for one line of printable ASCII is compared with the expected text, and so are three
 * control bytes. Then well-formed and malformed UTF-8 go through both the returning encoder,
 * percent_encode, and the appending one, append_percent_encoded, which must give the same bytes
 * after whatever the string already held.
 */
#include "core/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "core/url_internal.h"

namespace {

using namespace std::string_literals;
namespace url = kq::url_detail;

// Every set encodes C0 controls, DEL and all non-ASCII bytes; each adds its own characters.
TEST(PercentEncoding, TheSetsOfTheCallers) {
  // One or two characters from each ASCII range and every punctuation mark, so each set's
  // additions show up as %XX within a single line.
  const std::string printable = " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~";
  struct Case {
    const char* name;
    const kq::PercentEncodeSet& set;
    std::string encoded;
  } cases[] = {
      {"C0 control", url::kC0ControlSet, printable},
      {"fragment", url::kFragmentSet, "%20!%22#$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_%60az{|}~"},
      {"query", url::kQuerySet, "%20!%22%23$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~"},
      {"special query", url::kSpecialQuerySet, "%20!%22%23$%&%27()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~"},
      {"path", url::kPathSet, "%20!%22%23$%&'()*+,-./09:;%3C=%3E%3F@AZ[\\]^_%60az%7B|%7D~"},
      {"userinfo", url::kUserinfoSet,
       "%20!%22%23$%&'()*+,-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%7D~"},
      {"plus only, as in a query value", kq::percent_encode_set("+"), " !\"#$%&'()*%2B,-./09:;<=>?@AZ[\\]^_`az{|}~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kq::percent_encode(printable, c.set), c.encoded) << c.name;
    // The s suffix keeps the leading NUL byte, which a plain literal would treat as the end of the
    // string.
    EXPECT_EQ(kq::percent_encode("\0\x1F\x7F"s, c.set), "%00%1F%7F") << c.name;
  }
}

// Non-ASCII text is encoded byte by byte; what a decoder would replace becomes the encoded U+FFFD.
TEST(PercentEncoding, Utf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string encoded;
  } cases[] = {
      {"empty", "", ""},
      {"two bytes", "caf\xC3\xA9", "caf%C3%A9"},
      {"four bytes", "\xF0\x9F\x98\x80!", "%F0%9F%98%80!"},
      {"overlong form", "\xC0\xAF", "%EF%BF%BD%EF%BF%BD"},
      {"surrogate", "\xED\xA0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"truncated at the end", "a\xE2\x82", "a%EF%BF%BD"},
      {"cut short by ASCII", "\xF0\x9F\x98x", "%EF%BF%BDx"},
      {"lone continuation", "\x80", "%EF%BF%BD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
  };
  // Each bad sequence gives one encoded U+FFFD per byte a decoder would replace. The overlong C0
  // AF gives two, because C0 can never start a sequence. The truncated E2 82 at the end gives one
  // for the whole cut-short sequence.
  for (const auto& c : cases) {
    EXPECT_EQ(kq::percent_encode(c.in, url::kC0ControlSet), c.encoded) << c.name;
    std::string out = "kept:";
    // The path set must give the same output as the C0 control set here, because none of these
    // inputs holds a character the path set adds.
    kq::append_percent_encoded(out, c.in, url::kPathSet);
    EXPECT_EQ(out, "kept:" + c.encoded) << c.name;
  }
}

}  // namespace
