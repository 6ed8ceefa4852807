// Date-times of the internet's timestamp format.
#pragma once

#include <string_view>

#include "result.h"

namespace kq {

// RFC 3339 date-time ("2026-12-15T18:00:00Z", "...+01:00", fractions allowed). Fails with a reason.
Result<void> check_rfc3339(std::string_view text);

}  // namespace kq
