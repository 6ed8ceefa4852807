/*
 * Compiles a glob pattern once into a flat token list, then matches whole texts against it without
 * allocating. A literal token keeps only an offset and a length into the stored pattern text, and
 * a set token keeps a slice of ranges_, so matches compares substrings and scans ranges in place.
 * For example, "a*?[!x-z]b" becomes literal(0,1), any_run, any_byte, a negated set holding the one
 * range x..z, and literal(9,1).
 */
#include "glob.h"

namespace kq {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern glob;
  glob.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      // A run of stars means the same as one.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != TokenKind::any_run)
        glob.tokens_.push_back({TokenKind::any_run});
      ++i;
    } else if (c == '?') {
      glob.tokens_.push_back({TokenKind::any_byte});
      ++i;
    } else if (c == '[') {
      // start is kept only for the error text, so an unclosed set reports where its "[" was.
      std::size_t start = i;
      ++i;
      Token set{TokenKind::set};
      if (i < pattern.size() && pattern[i] == '!') {
        set.negated = true;
        ++i;
      }
      set.first = static_cast<std::uint32_t>(glob.ranges_.size());
      // A "]" right after the opening (or after "!") is a member, not the end.
      bool first_member = true;
      while (i < pattern.size() && (pattern[i] != ']' || first_member)) {
        auto low = static_cast<unsigned char>(pattern[i]);
        auto high = low;
        // A "-" followed by "]" does not form a range. In "[a-]" the members are "a" and "-", and
        // the "]" closes the set.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
          high = static_cast<unsigned char>(pattern[i + 2]);
          if (high < low)
            return make_error("invalid glob pattern \"" + std::string(pattern) + "\": range out of order at " +
                                  std::to_string(i),
                              ErrorKind::invalid_input);
          i += 3;
        } else {
          ++i;
        }
        glob.ranges_.push_back({low, high});
        first_member = false;
      }
      if (i >= pattern.size())
        return make_error("invalid glob pattern \"" + std::string(pattern) + "\": \"[\" at " +
                              std::to_string(start) + " is not closed",
                          ErrorKind::invalid_input);
      ++i;  // the closing "]"
      set.count = static_cast<std::uint32_t>(glob.ranges_.size()) - set.first;
      glob.tokens_.push_back(set);
    } else {
      // Adjacent literal bytes extend the previous literal token, so "abc" becomes one token with
      // count 3 and matches tests it with a single substring comparison.
      if (!glob.tokens_.empty() && glob.tokens_.back().kind == TokenKind::literal &&
          glob.tokens_.back().first + glob.tokens_.back().count == i) {
        ++glob.tokens_.back().count;
      } else {
        glob.tokens_.push_back({TokenKind::literal, false, static_cast<std::uint32_t>(i), 1});
      }
      ++i;
    }
  }
  return glob;
}

// Used only for any_byte and set tokens. A set's byte is tested against its ranges and the outcome
// is flipped when the set is negated, so "[!a-c]" accepts "d" but not "b".
bool GlobPattern::token_matches_byte(const Token& token, unsigned char byte) const {
  if (token.kind == TokenKind::any_byte) return true;
  bool in_set = false;
  for (std::uint32_t r = token.first; r < token.first + token.count && !in_set; ++r)
    in_set = ranges_[r].low <= byte && byte <= ranges_[r].high;
  return in_set != token.negated;
}

bool GlobPattern::matches(std::string_view text) const {
  // Greedy with one backtrack point: the last star may take one more byte when what follows fails.
  std::size_t t = 0;
  std::size_t pos = 0;
  std::size_t star_token = tokens_.size();
  std::size_t star_pos = 0;
  while (pos < text.size() || t < tokens_.size()) {
    if (t < tokens_.size()) {
      const Token& token = tokens_[t];
      if (token.kind == TokenKind::any_run) {
        star_token = t;
        star_pos = pos;
        ++t;
        continue;
      }
      if (token.kind == TokenKind::literal) {
        std::string_view literal = std::string_view(text_).substr(token.first, token.count);
        if (text.substr(pos, literal.size()) == literal) {
          pos += literal.size();
          ++t;
          continue;
        }
      } else if (pos < text.size() && token_matches_byte(token, static_cast<unsigned char>(text[pos]))) {
        ++pos;
        ++t;
        continue;
      }
    }
    // Matching fails when no star has been seen yet, or when the last star already covers the rest
    // of the text. Otherwise that star takes one more byte and matching resumes at the token after
    // it. For "a*b" on "axbb", the star grows from "" to "x" to "xb" before the final "b" lands on
    // the text's end.
    if (star_token == tokens_.size() || star_pos >= text.size()) return false;
    t = star_token + 1;
    pos = ++star_pos;
  }
  return true;
}

}  // namespace kq
