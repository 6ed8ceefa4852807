// Hosts of the URL parser: IPv4 and IPv6 addresses, opaque hosts and domains (IDNA through the host
// mapping of url_idna.h).
#include "url_idna.h"
#include "url_internal.h"

namespace kq::url_detail {
namespace {

// Forbidden host code points (ASCII only); domains add C0 controls, '%' and DEL.
constexpr std::array<bool, 256> make_forbidden(bool domain) {
  // Indexed by byte value; bytes 0x80 and above stay false, so only ASCII code points can be
  // forbidden by these tables.
  std::array<bool, 256> t{};
  // The length 17 is given explicitly because the list starts with a NUL byte, which would
  // otherwise end the string at once.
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
  // An empty part fails, so a host such as "1..2" is refused here.
  if (s.empty()) return false;
  unsigned radix = 10;
  // A "0x" prefix means hex and a leading "0" means octal: "010" is 8, "08" fails the radix check,
  // and "0x" alone, with no digits left, reads as 0.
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
    // Holding v at 2^33 keeps v * 16 + 15 far below 2^64, and any clamped value still fails the
    // range checks in parse_ipv4.
    if (v > (1ull << 33)) v = 1ull << 33;
  }
  value = v;
  return true;
}

// True when the last label, after one trailing dot is dropped, is all decimal digits, or is "0x"
// followed by hex digits (possibly none). "a.1." and "a.0x" qualify; "a.1b" and "a." do not.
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

// Reads one to four dot-separated numbers into a 32-bit address, where the last number fills all
// the bytes the others leave; a fifth part fails.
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

// Fills eight 16-bit pieces. A "::" always takes at least one piece and records in compress where
// the zero run starts; the pieces read after it are moved to the end when parsing closes.
bool parse_ipv6(std::string_view in, std::uint16_t address[8]) {
  for (int i = 0; i < 8; ++i) address[i] = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < n ? s[i] : -1; };
  // A leading ':' must be part of "::"; piece 0 stays zero and parsing resumes at piece 1.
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
    // At most four hex digits are read per piece; a fifth digit leaves p on a character that is
    // neither '.' nor ':', which fails below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(s[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits just read begin a dotted IPv4 tail, so step back and reread them as decimal.
      // The tail needs two pieces, so it may start no later than piece 6.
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
          // A part that starts with 0 may not go on, so "01" fails.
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
  // Moves the pieces after compress to the end, last first. For "1::2:3", compress is 2 and pieces
  // 2 and 3 hold 2 and 3. Swapping a[7] with a[3] and then a[6] with a[2] gives 1:0:0:0:0:0:2:3.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::" all eight pieces must be given.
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
      // The piece before the run has already written its ':', so only a run at piece 0 needs two
      // colons. A run that reaches piece 7 ends the loop, leaving "1::" for 1 followed by zeros.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zero digits are dropped, but shift 0 always writes a digit, so a zero piece prints
      // "0".
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
}

// Compares the "xn--" prefix case-insensitively: | 0x20 folds 'X' and 'N' to lower case, and the
// hyphens must match exactly.
bool is_xn_label(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Checks every dot-separated label, empty ones included, for that prefix.
bool has_xn_label(std::string_view d) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = d.find('.', start);
    if (is_xn_label(d.substr(start, dot == std::string_view::npos ? d.npos : dot - start))) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

std::string host_error_message(const std::string& idna_refusal) {
  if (idna_refusal.empty()) return "invalid URL: bad host";
  return "invalid URL: IDNA refused the domain (" + idna_refusal + ")";
}

bool parse_host(std::string& out, std::string_view input, bool opaque, std::string& idna_refusal) {
  idna_refusal.clear();
  // A bracketed host is read as IPv6 whether or not the scheme is special, and is written back in
  // its compressed lower-case form.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    out += '[';
    serialize_ipv6(out, address);
    out += ']';
    return true;
  }
  // A host that is not special is checked only against the shorter forbidden table and encoded
  // with kC0ControlSet; it gets no IDNA and no IPv4 reading.
  if (opaque) {
    for (char c : input)
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return false;
    append_percent_encoded(out, input, kC0ControlSet);
    return true;
  }

  std::string decoded;
  std::string_view domain = input;
  // Percent-decodes before any check; a '%' that is not followed by two hex digits is kept as it
  // is. Decoded bytes may be non-ASCII, which sends the domain to IDNA. decoded must outlive
  // domain, which points into it.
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

  // IDNA leaves ASCII as it is (only lower-cased), so a forbidden ASCII code point fails before it.
  bool ascii = true;
  for (char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80)
      ascii = false;
    else if (kForbiddenDomain[b])
      return false;
  }
  // start marks where this host begins in out, so the checks below look only at what this call
  // appended.
  const std::size_t start = out.size();
  // A pure ASCII domain with no "xn--" label is only lower-cased, and an empty one fails.
  if (ascii && !has_xn_label(domain)) {
    if (domain.empty()) return false;
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i)
      out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(out[i])));
  } else {
    if (!domain_to_ascii_idna(domain, out, idna_refusal)) return false;
    // Mapping can produce forbidden code points (a full-width "%" becomes "%").
    for (std::size_t i = start; i < out.size(); ++i)
      if (kForbiddenDomain[static_cast<unsigned char>(out[i])]) return false;
    if (out.size() == start) return false;
  }
  const std::string_view host(out.data() + start, out.size() - start);
  if (ends_in_number(host)) {
    std::uint32_t address;
    if (!parse_ipv4(host, address)) return false;
    // The text the domain path wrote is replaced by the dotted decimal form.
    out.resize(start);
    serialize_ipv4(out, address);
  }
  return true;
}

}  // namespace kq::url_detail
