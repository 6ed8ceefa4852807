/*
 * Validates an RFC 3339 date-time in one left-to-right scan. A shared cursor moves through the
 * text as small helpers read fixed-width digit runs and single expected characters, and range
 * checks follow each field. The first failure returns at once with its reason.
 */
#include "rfc3339.h"

#include <string>

namespace kq {

Result<void> check_rfc3339(std::string_view t) {
  std::size_t i = 0;
  // Reads exactly n digits at the cursor and moves past them; fewer than n characters left means
  // the field is missing.
  const auto digits = [&](std::size_t n, const char* what) -> Result<int> {
    if (i + n > t.size()) return make_error(std::string("the ") + what + " is missing");
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return make_error(std::string("the ") + what + " is not a number");
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  const auto expect = [&](std::string_view chars, const char* what) -> Result<void> {
    if (i >= t.size() || chars.find(t[i]) == std::string_view::npos) {
      return make_error(std::string("expected ") + what + " at offset " + std::to_string(i));
    }
    ++i;
    return {};
  };
  const auto range = [](int v, int lo, int hi, const char* what) -> Result<void> {
    if (v < lo || v > hi) return make_error(std::string("the ") + what + " is out of range");
    return {};
  };
  KQ_TRY_ASSIGN(year, digits(4, "year"));
  KQ_TRY(expect("-", "'-'"));
  KQ_TRY_ASSIGN(month, digits(2, "month"));
  KQ_TRY(range(month, 1, 12, "month"));
  KQ_TRY(expect("-", "'-'"));
  KQ_TRY_ASSIGN(day, digits(2, "day"));
  // The month is already checked to lie in 1 to 12, so this index stays inside the table.
  static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 is leap, 1900 is not (divisible by 100 but not 400), and 2000 is
  // (divisible by 400). Only February gains a day.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
  KQ_TRY(range(day, 1, max_day, "day"));
  KQ_TRY(expect("Tt", "'T'"));
  KQ_TRY_ASSIGN(hour, digits(2, "hour"));
  KQ_TRY(range(hour, 0, 23, "hour"));
  KQ_TRY(expect(":", "':'"));
  KQ_TRY_ASSIGN(minute, digits(2, "minute"));
  KQ_TRY(range(minute, 0, 59, "minute"));
  KQ_TRY(expect(":", "':'"));
  KQ_TRY_ASSIGN(second, digits(2, "second"));
  // The upper bound of 60 admits a leap second.
  KQ_TRY(range(second, 0, 60, "second"));
  // The fraction may have any number of digits, but at least one.
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return make_error("the fraction of a second is missing");
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else {
    KQ_TRY(expect("+-", "a UTC offset"));
    KQ_TRY_ASSIGN(offset_hour, digits(2, "offset hour"));
    KQ_TRY(range(offset_hour, 0, 23, "offset hour"));
    KQ_TRY(expect(":", "':'"));
    KQ_TRY_ASSIGN(offset_minute, digits(2, "offset minute"));
    KQ_TRY(range(offset_minute, 0, 59, "offset minute"));
  }
  // The whole text must be consumed, so nothing may follow the zone.
  if (i != t.size()) return make_error("unexpected trailing characters");
  return {};
}

}  // namespace kq
