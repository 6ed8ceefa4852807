// The host mapping of the URL parser: the URL Standard's domain to ASCII (UTS #46 ToASCII), by the IDNA
// that the build links: ICU's (the mapping WebKit uses) on Linux, the system's IdnToAscii on Windows.
// Only domains with non-ASCII or an "xn--" label get here.
#pragma once

#include <string>
#include <string_view>

namespace kq::url_detail {

// Appends the ASCII form of `domain` (UTF-8) to `out` and answers true; or answers false, with `refusal`
// naming why when the IDNA refused it (out may then hold a part, which the caller drops).
bool domain_to_ascii_idna(std::string_view domain, std::string& out, std::string& refusal);

}  // namespace kq::url_detail
