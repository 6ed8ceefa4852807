// Glob patterns over a whole text, compared byte by byte and case-sensitively: "*" matches any run of
// bytes (slashes included), "?" one byte, "[abc]", "[a-z]" and "[!a-z]" one byte of (or not of) the set.
// Window labels and serialized URLs are ASCII, so bytes are characters for every text this matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kq {

class GlobPattern {
 public:
  // Fails on a "[" without its "]" and on a range written high to low ("[z-a]").
  static Result<GlobPattern> compile(std::string_view pattern);

  const std::string& text() const { return text_; }
  // Whole-text match; allocates nothing.
  bool matches(std::string_view text) const;

 private:
  enum class TokenKind : std::uint8_t { literal, any_byte, any_run, set };
  struct Token {
    TokenKind kind;
    bool negated = false;
    std::uint32_t first = 0;  // literal: offset in text_; set: first range in ranges_
    std::uint32_t count = 0;  // literal: length; set: number of ranges
  };
  struct Range {
    unsigned char low;
    unsigned char high;
  };

  bool token_matches_byte(const Token& token, unsigned char byte) const;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
};

}  // namespace kq
