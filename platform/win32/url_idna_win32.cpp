// The host mapping through the system's IDNA (IdnToAscii, normaliz): UseSTD3ASCIIRules off, unassigned
// code points refused, as the URL Standard sets UTS #46. Its mapping is the system's own and may differ
// from ICU's; the URL tests list where it does under Wine.
#include <windows.h>

#include "core/url_idna.h"
#include "win32/text.h"

namespace kq::url_detail {

bool domain_to_ascii_idna(std::string_view domain, std::string& out, std::string& refusal) {
  // Ill-formed UTF-8 becomes U+FFFD, which IDNA disallows, as the standard's UTF-8 decode would.
  const std::wstring wide = win32::widen(domain);
  if (wide.empty() || wide.size() > 0x7FFFFFFF) return false;
  const int length = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  if (length <= 0) {
    refusal = "IdnToAscii: " + win32::system_message(GetLastError());
    return false;
  }
  std::wstring ascii(static_cast<std::size_t>(length), L'\0');
  if (IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii.data(), length) != length) {
    refusal = "IdnToAscii: " + win32::system_message(GetLastError());
    return false;
  }
  // UTS #46 lower-cases ASCII as well; the system leaves ASCII labels as they came.
  for (wchar_t c : ascii) {
    if (c >= 0x80) return false;
    out += static_cast<char>(c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c);
  }
  return true;
}

}  // namespace kq::url_detail
