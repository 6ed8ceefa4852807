// The host mapping through ICU's UTS #46, opened as the URL Standard sets it.
#include <unicode/uidna.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "url_idna.h"

namespace kq::url_detail {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard sets it (and as WebKit opens it): CheckBidi and CheckJoiners on,
// non-transitional, UseSTD3ASCIIRules off. Read-only after creation, so threads share it.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

// CheckHyphens and VerifyDnsLength are off in the URL Standard; ICU reports them all the same.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The names of ICU's error bits that the URL Standard counts.
std::string refusal_names(std::uint32_t errors) {
  static constexpr std::pair<std::uint32_t, const char*> names[] = {
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "leading combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed code point"},
      {UIDNA_ERROR_PUNYCODE, "bad Punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label has a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid A-label"},
      {UIDNA_ERROR_BIDI, "bidi rule"},
      {UIDNA_ERROR_CONTEXTJ, "joiner rule"},
  };
  std::string text;
  for (const auto& [bit, name] : names) {
    if (!(errors & bit)) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

// ICU reads ill-formed UTF-8 as U+FFFD, which is disallowed, as the standard's UTF-8 decode would.
bool domain_to_ascii_idna(std::string_view domain, std::string& out, std::string& refusal) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 2)) return false;
  const std::size_t start = out.size();
  std::int32_t capacity = static_cast<std::int32_t>(domain.size()) * 2 + 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + static_cast<std::size_t>(capacity));
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                       out.data() + start, capacity, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = length;
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(start + static_cast<std::size_t>(length));
    const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
    refusal = refusal_names(errors);
    return errors == 0;
  }
  return false;
}

}  // namespace kq::url_detail
