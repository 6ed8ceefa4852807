// Hosts of the URL parser: IPv4 and IPv6 addresses, opaque hosts and domains (IDNA via libidn2).
#include <idn2.h>

#include <cstdlib>
#include <cstring>

#include "url_internal.h"

namespace kq::url_detail {
namespace {

// Forbidden host code points (ASCII only); domains add C0 controls, '%' and DEL.
constexpr std::array<bool, 256> make_forbidden(bool domain) {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[static_cast<unsigned char>(c)] = true;
  if (domain) {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['%'] = true;
    t[0x7F] = true;
  }
  return t;
}
constexpr auto kForbiddenHost = make_forbidden(false);
constexpr auto kForbiddenDomain = make_forbidden(true);

// The IPv4 number parser; values above 2^32 are clamped (they fail anyway).
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c)) return false;
      d = c - '0';
      if (d >= radix) return false;
    }
    v = v * radix + d;
    if (v > (1ull << 33)) v = 1ull << 33;
  }
  value = v;
  return true;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (std::size_t i = 2; i < last.size(); ++i)
      if (!is_ascii_hex(static_cast<unsigned char>(last[i]))) return false;
    return true;
  }
  return false;
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  std::uint64_t parts[4];
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // ends_in_number ruled out a lone "."
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view item = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (count == 4) return false;
    if (!parse_ipv4_number(item, parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return false;
  if (parts[count - 1] >= (1ull << (8 * (5 - count)))) return false;
  std::uint64_t v = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += parts[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

void serialize_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    append_decimal(out, (a >> (8 * i)) & 255);
    if (i) out += '.';
  }
}

bool parse_ipv6(std::string_view in, std::uint16_t address[8]) {
  for (int i = 0; i < 8; ++i) address[i] = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < n ? s[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(s[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == -1 || !is_ascii_digit(s[p])) return false;
        while (at(p) != -1 && is_ascii_digit(s[p])) {
          const int d = s[p] - '0';
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return false;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(std::string& out, const std::uint16_t a[8]) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
}

bool is_xn_label(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool has_xn_label(std::string_view d) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = d.find('.', start);
    if (is_xn_label(d.substr(start, dot == std::string_view::npos ? d.npos : dot - start))) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// libidn2's lookup of one label; the A-label (lower-cased) goes to `out`. Answers libidn2's code.
int idn2_label(const std::string& label, int flags, std::string& out) {
  char* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&result), flags);
  if (rc != IDN2_OK) return rc;
  for (const char* c = result; *c; ++c) out += static_cast<char>(ascii_lower(static_cast<unsigned char>(*c)));
  idn2_free(result);
  return IDN2_OK;
}

// RFC 3492 decoding of the part after "xn--", to UTF-8.
bool punycode_decode(std::string_view in, std::string& utf8) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, limit = 0x7FFFFFFF;
  std::u32string out;
  std::size_t pos = 0;
  const std::size_t delim = in.rfind('-');
  if (delim != std::string_view::npos && delim > 0) {
    for (std::size_t k = 0; k < delim; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
      out += static_cast<char32_t>(in[k]);
    }
    pos = delim + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      const auto c = static_cast<unsigned char>(in[pos++]);
      std::uint32_t digit;
      if (is_ascii_digit(c))
        digit = c - '0' + 26;
      else if (is_ascii_alpha(c))
        digit = static_cast<std::uint32_t>((c | 0x20) - 'a');
      else
        return false;
      if (digit > (limit - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      if (w > limit / (base - t)) return false;
      w *= base - t;
    }
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    std::uint32_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / length;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    if (i / length > limit - n) return false;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  for (char32_t c : out) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// Checks an A-label (lower-case) the way ToASCII does: it must decode, and its U-label must map back
// to exactly it. libidn2 checks that itself except for A-labels holding ASCII other than letters,
// digits and hyphens, which its Punycode decoder refuses; those are decoded here.
bool check_a_label(const std::string& label, int& idna_error) {
  std::string scratch;
  idna_error = idn2_label(label, IDN2_NONTRANSITIONAL, scratch);
  if (idna_error == IDN2_PUNYCODE_BAD_INPUT) {
    std::string ulabel;
    scratch.clear();
    if (!punycode_decode(std::string_view(label).substr(4), ulabel)) return false;
    idna_error = idn2_label(ulabel, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, scratch);
    if (idna_error != IDN2_OK) return false;
  }
  if (idna_error != IDN2_OK) return false;
  if (scratch != label) {
    idna_error = IDN2_INVALID_ALABEL;
    return false;
  }
  return true;
}

// UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, non-transitional. libidn2 applies length and hyphen rules of its own, so it sees
// only the labels that need it (non-ASCII or "xn--"); plain ASCII labels are only lower-cased.
bool domain_to_ascii_idna(std::string_view domain, std::string& out, int& idna_error) {
  std::string label;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view part = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    bool ascii = true;
    for (char c : part) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    label.assign(part);
    if (ascii && !is_xn_label(part)) {
      for (char c : part) out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    } else if (ascii) {
      for (char& c : label) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
      if (!check_a_label(label, idna_error)) return false;
      out += label;
    } else {
      // Without the round trip, since libidn2's own decoder would refuse allowed ASCII. The labels
      // it hands back (mapping can split the text at ideographic full stops) are A-labels checked
      // as above, so that the result reads back.
      const std::size_t mark = out.size();
      idna_error = idn2_label(label, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, out);
      if (idna_error != IDN2_OK) return false;
      for (std::size_t at = mark; at <= out.size();) {
        std::size_t end = out.find('.', at);
        if (end == std::string::npos) end = out.size();
        const std::string_view sub = std::string_view(out).substr(at, end - at);
        if (is_xn_label(sub) && !check_a_label(std::string(sub), idna_error)) return false;
        at = end + 1;
      }
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string host_error_message(int idna_error) {
  if (idna_error == 0) return "invalid URL: bad host";
  return std::string("invalid URL: IDNA refused the domain (") + idn2_strerror_name(idna_error) + ")";
}

bool parse_host(std::string& out, std::string_view input, bool opaque, int& idna_error) {
  idna_error = 0;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    out += '[';
    serialize_ipv6(out, address);
    out += ']';
    return true;
  }
  if (opaque) {
    for (char c : input)
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return false;
    append_encoded(out, input, kC0ControlSet);
    return true;
  }

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      const auto c = static_cast<unsigned char>(input[i]);
      if (c == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
          is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
        decoded += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
        i += 2;
      } else {
        decoded += static_cast<char>(c);
      }
    }
    domain = decoded;
  }

  // IDNA leaves ASCII as it is, so a forbidden ASCII code point fails before it (libidn2 would also
  // stop at a NUL).
  bool ascii = true;
  for (char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80)
      ascii = false;
    else if (kForbiddenDomain[b])
      return false;
  }
  const std::size_t start = out.size();
  if (ascii && !has_xn_label(domain)) {
    if (domain.empty()) return false;
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i)
      out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(out[i])));
  } else {
    // Ill-formed UTF-8 would decode to U+FFFD, which no domain may hold.
    const auto* s = reinterpret_cast<const unsigned char*>(domain.data());
    for (std::size_t i = 0; i < domain.size();) {
      std::size_t bad;
      const std::size_t len = utf8_sequence(s + i, domain.size() - i, bad);
      if (len == 0) return false;
      i += len;
    }
    if (!domain_to_ascii_idna(domain, out, idna_error)) return false;
    // Mapping can produce forbidden code points (a full-width "%" becomes "%").
    for (std::size_t i = start; i < out.size(); ++i)
      if (kForbiddenDomain[static_cast<unsigned char>(out[i])]) return false;
    if (out.size() == start) return false;
  }
  const std::string_view host(out.data() + start, out.size() - start);
  if (ends_in_number(host)) {
    std::uint32_t address;
    if (!parse_ipv4(host, address)) return false;
    out.resize(start);
    serialize_ipv4(out, address);
  }
  return true;
}

}  // namespace kq::url_detail
