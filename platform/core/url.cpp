// The basic URL parser and serializer. The parser writes the serialization straight into one string
// and records where each component starts, so a parse costs about one allocation.
#include "url.h"

#include <algorithm>
#include <stdexcept>

#include "url_internal.h"

namespace kq {

using namespace url_detail;

namespace {

// Every kind except other is a special scheme; special schemes get authority handling, backslashes
// read as slashes, and a special query set.
enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };

// Dispatching on length first keeps each lookup to at most two comparisons. The text must already
// be lowercase, as the parser writes it.
SchemeKind classify_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws" ? SchemeKind::ws : SchemeKind::other;
    case 3:
      if (s == "wss") return SchemeKind::wss;
      if (s == "ftp") return SchemeKind::ftp;
      return SchemeKind::other;
    case 4:
      if (s == "http") return SchemeKind::http;
      if (s == "file") return SchemeKind::file;
      return SchemeKind::other;
    case 5:
      return s == "https" ? SchemeKind::https : SchemeKind::other;
    default:
      return SchemeKind::other;
  }
}

int default_port(SchemeKind k) {
  switch (k) {
    case SchemeKind::http:
    case SchemeKind::ws:
      return 80;
    case SchemeKind::https:
    case SchemeKind::wss:
      return 443;
    case SchemeKind::ftp:
      return 21;
    default:
      return -1;
  }
}

// Both "C:" and "C|" count as drive letters; the path state rewrites the '|' form to ':'.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The caller guarantees three readable bytes from i. OR-ing with 0x20 accepts both "%2e" and
// "%2E".
bool is_dot_2e(std::string_view s, std::size_t i) {
  return s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && is_dot_2e(s, 0)); }

// The four-byte forms are ".%2e" and "%2e."; the six-byte form is "%2e%2e".
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_dot_2e(s, 1)) || (is_dot_2e(s, 0) && s[3] == '.');
    case 6:
      return is_dot_2e(s, 0) && is_dot_2e(s, 3);
    default:
      return false;
  }
}

// Input is capped so that a nine-fold expansion still fits below 0xFFFFFF00 in the 32-bit offsets.
constexpr std::size_t kMaxInput = 0xFFFFFF00u / 9;

// All bytes 0x00 to 0x20 count, including space; bytes of 0x80 and above are never trimmed.
inline bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
inline bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Runs the state machine over in_ with a read position, appending output to url_.href_ and
// recording each component's offset as it is written.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  Result<Url> run();

 private:
  // The URL standard's basic URL parser states, by its names; done is our own end.
  enum class State {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
  };

  // Past the end this returns -1, which compares unequal to every character, so end of input falls
  // through each character test.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  // A backslash acts as a path separator only for special schemes.
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // Copies the base: 0 the scheme, 1 up to the port, 2 and the path, 3 and the query.
  void copy_base(int level);
  void set_empty_file_host();
  void shorten_path();
  void start_query() {
    url_.query_start_ = static_cast<std::uint32_t>(out().size());
    out() += '?';
  }
  void start_fragment() {
    url_.fragment_start_ = static_cast<std::uint32_t>(out().size());
    out() += '#';
  }
  // This is valid only while the query is the last thing written, because it truncates the output
  // at the '?'.
  void drop_query() {
    if (url_.query_start_) {
      out().resize(*url_.query_start_);
      url_.query_start_.reset();
    }
  }
  void set_path_start() { url_.path_start_ = static_cast<std::uint32_t>(out().size()); }
  std::string& out() { return url_.href_; }
  void finish();

  // After cleaning, in_ may view the local string built in run, which lives until run returns.
  std::string_view in_;
  const Url* base_;
  Url url_;
  SchemeKind kind_ = SchemeKind::other;
  bool special_ = false;
};

// Scheme kind and specialness are taken from the base, so later backslash and port rules follow
// its scheme. Every level starts by overwriting the output from the beginning.
void UrlParser::copy_base(int level) {
  const Url& b = *base_;
  std::string& o = out();
  url_.scheme_end_ = b.scheme_end_;
  kind_ = classify_scheme(std::string_view(b.href_).substr(0, b.scheme_end_));
  special_ = kind_ != SchemeKind::other;
  if (level == 0) {
    o.assign(b.href_, 0, b.scheme_end_ + 1);
    return;
  }
  if (b.has_host_) {
    o.assign(b.href_, 0, b.path_start_);
    url_.has_host_ = true;
    url_.username_end_ = b.username_end_;
    url_.host_start_ = b.host_start_;
    url_.host_end_ = b.host_end_;
    url_.port_ = b.port_;
  } else {
    o.assign(b.href_, 0, b.scheme_end_ + 1);
    url_.has_host_ = false;
    url_.port_.reset();
  }
  set_path_start();
  if (level >= 2) o.append(b.path());
  if (level >= 3 && b.query_start_) {
    start_query();
    o.append(*b.query());
  }
}

void UrlParser::set_empty_file_host() {
  std::string& o = out();
  o.resize(url_.scheme_end_ + 1);
  o += "//";
  url_.has_host_ = true;
  url_.username_end_ = url_.host_start_ = url_.host_end_ = static_cast<std::uint32_t>(o.size());
  url_.port_.reset();
  set_path_start();
}

// Drops the last segment by cutting at the final '/', which lies at or after path_start_ because
// every path segment is written with a leading '/'. "/a/b" becomes "/a". In a file URL, a lone
// "/C:" is kept.
void UrlParser::shorten_path() {
  std::string& o = out();
  const std::size_t ps = url_.path_start_;
  if (o.size() <= ps) return;
  const std::size_t last = o.rfind('/');
  if (kind_ == SchemeKind::file && last == ps && o.size() - ps == 3 &&
      is_ascii_alpha(static_cast<unsigned char>(o[ps + 1])) && o[ps + 2] == ':')
    return;
  o.resize(last);
}

// A hostless URL still gets consistent host offsets, though host() reports none. For example, a
// path "//x" becomes "/.//x". The query and fragment offsets shift by the two inserted bytes.
void UrlParser::finish() {
  std::string& o = out();
  if (!url_.has_host_) {
    url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.scheme_end_ + 1;
    // A path that starts with an empty segment would read back as a host; "/." keeps it a path.
    if (!url_.opaque_path_) {
      const std::size_t end = url_.query_start_   ? *url_.query_start_
                              : url_.fragment_start_ ? *url_.fragment_start_
                                                     : o.size();
      const std::size_t ps = url_.path_start_;
      if (end - ps >= 2 && o[ps] == '/' && o[ps + 1] == '/') {
        o.insert(ps, "/.");
        url_.path_start_ += 2;
        if (url_.query_start_) *url_.query_start_ += 2;
        if (url_.fragment_start_) *url_.fragment_start_ += 2;
      }
    }
  }
}

Result<Url> UrlParser::run() {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t b = 0, e = in_.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(in_[b]))) ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(in_[e - 1]))) --e;
  in_ = in_.substr(b, e - b);
  std::string cleaned;
  for (char c : in_) {
    if (is_tab_or_newline(c)) {
      cleaned.reserve(in_.size());
      for (char d : in_)
        if (!is_tab_or_newline(d)) cleaned += d;
      in_ = cleaned;
      break;
    }
  }
  // Offsets are 32-bit and one input byte can become nine ("%EF%BF%BD").
  if (in_.size() > kMaxInput) return make_error("invalid URL: too long");

  std::string& o = out();
  o.reserve(in_.size() + 16);
  const std::size_t n = in_.size();
  std::size_t p = 0;
  State state = State::scheme_start;

  while (state != State::done) {
    const int c = at(p);
    switch (state) {
      // scheme start state, and the scheme state
      case State::scheme_start:
        state = State::no_scheme;
        if (c != -1 && is_ascii_alpha(static_cast<unsigned char>(c))) {
          std::size_t q = 1;
          while (q < n) {
            const auto d = static_cast<unsigned char>(in_[q]);
            if (!(is_ascii_alpha(d) || is_ascii_digit(d) || d == '+' || d == '-' || d == '.')) break;
            ++q;
          }
          if (q < n && in_[q] == ':') {
            o.append(in_.data(), q);
            for (char& ch : o) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
            url_.scheme_end_ = static_cast<std::uint32_t>(q);
            o += ':';
            const std::string_view scheme(o.data(), q);
            kind_ = classify_scheme(scheme);
            special_ = kind_ != SchemeKind::other;
            p = q + 1;
            if (kind_ == SchemeKind::file) {
              state = State::file;
            } else if (special_ && base_ && base_->scheme() == scheme) {
              state = State::special_relative_or_authority;
            } else if (special_) {
              state = State::special_authority_slashes;
            } else if (at(p) == '/') {
              state = State::path_or_authority;
              ++p;
            } else {
              // A non-special scheme not followed by '/' has an opaque path, as in "mailto:a@b".
              url_.opaque_path_ = true;
              set_path_start();
              state = State::opaque_path;
            }
          }
        }
        break;

      case State::done:
        break;

      // no scheme state
      case State::no_scheme:
        // A base with an opaque path accepts only a fragment-only reference such as "#x". The base
        // is copied up to its fragment, and the '#' is skipped.
        if (!base_ || (base_->opaque_path_ && c != '#')) return make_error("invalid URL: no scheme");
        if (base_->opaque_path_) {
          o = base_->href_;
          if (base_->fragment_start_) o.resize(*base_->fragment_start_);
          url_.scheme_end_ = base_->scheme_end_;
          url_.opaque_path_ = true;
          url_.path_start_ = base_->path_start_;
          url_.query_start_ = base_->query_start_;
          kind_ = classify_scheme(base_->scheme());
          special_ = kind_ != SchemeKind::other;
          start_fragment();
          ++p;
          state = State::fragment;
        } else if (base_->scheme() != "file") {
          state = State::relative;
        } else {
          copy_base(0);
          state = State::file;
        }
        break;

      // special relative or authority state
      case State::special_relative_or_authority:
        // Only "//" introduces an authority; anything else resolves against the base.
        if (c == '/' && at(p + 1) == '/') {
          p += 2;
          state = State::special_authority_ignore_slashes;
        } else {
          state = State::relative;
        }
        break;

      // path or authority state
      case State::path_or_authority:
        // One slash was already consumed, so a second one means an authority. Otherwise the path
        // state writes the '/' itself, and "foo:/bar" gets the path "/bar".
        if (c == '/') {
          ++p;
          state = State::authority;
        } else {
          set_path_start();
          state = State::path;
        }
        break;

      // relative state
      case State::relative:
        // The scheme is copied first, so special_ is already set from the base when is_slash
        // decides whether a backslash counts.
        copy_base(0);
        if (is_slash(c)) {
          ++p;
          state = State::relative_slash;
        } else {
          copy_base(3);
          if (c == '?') {
            drop_query();
            start_query();
            ++p;
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            ++p;
            state = State::fragment;
          } else if (c != -1) {
            drop_query();
            shorten_path();
            state = State::path;
          } else {
            state = State::done;
          }
        }
        break;

      // relative slash state
      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          ++p;
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          ++p;
          state = State::authority;
        } else {
          copy_base(1);
          state = State::path;
        }
        break;

      // special authority slashes state
      case State::special_authority_slashes:
        // Missing slashes are tolerated, so "http:example.com" reaches the host state. Any run of
        // '/' or '\' is skipped next.
        if (c == '/' && at(p + 1) == '/') p += 2;
        state = State::special_authority_ignore_slashes;
        break;

      // special authority ignore slashes state
      case State::special_authority_ignore_slashes:
        while (at(p) == '/' || at(p) == '\\') ++p;
        state = State::authority;
        break;

      // authority state
      case State::authority: {
        // Cutting back to "scheme:" discards anything copied from a base before the "//" is
        // written.
        o.resize(url_.scheme_end_ + 1);
        o += "//";
        url_.has_host_ = true;
        std::size_t q = p, last_at = std::string_view::npos;
        for (; q < n; ++q) {
          const char d = in_[q];
          if (d == '/' || d == '?' || d == '#' || (special_ && d == '\\')) break;
          // The last '@' splits credentials from host, so in "a@b@c" the credentials are "a@b" and
          // the host is "c".
          if (d == '@') last_at = q;
        }
        if (last_at != std::string_view::npos) {
          const std::string_view cred = in_.substr(p, last_at - p);
          const std::size_t colon = cred.find(':');
          append_percent_encoded(o, cred.substr(0, colon), kUserinfoSet);
          url_.username_end_ = static_cast<std::uint32_t>(o.size());
          if (colon != std::string_view::npos) {
            o += ':';
            append_percent_encoded(o, cred.substr(colon + 1), kUserinfoSet);
            if (o.size() == url_.username_end_ + 1u) o.pop_back();
          }
          if (o.size() > url_.scheme_end_ + 3u) o += '@';
          if (last_at + 1 == q) return make_error("invalid URL: credentials without a host");
          p = last_at + 1;
        } else {
          url_.username_end_ = static_cast<std::uint32_t>(o.size());
        }
        url_.host_start_ = static_cast<std::uint32_t>(o.size());
        state = State::host;
        break;
      }

      // host state (and hostname state)
      case State::host: {
        // A ':' inside brackets does not end the host, so "[::1]:8080" splits before the port.
        std::size_t q = p;
        bool brackets = false;
        for (; q < n; ++q) {
          const char d = in_[q];
          if (d == ':' && !brackets) break;
          if (d == '/' || d == '?' || d == '#' || (special_ && d == '\\')) break;
          if (d == '[') brackets = true;
          if (d == ']') brackets = false;
        }
        const std::string_view buffer = in_.substr(p, q - p);
        const bool to_port = at(q) == ':';
        if (buffer.empty() && (to_port || special_)) return make_error("invalid URL: missing host");
        if (std::string refusal; !parse_host(o, buffer, !special_, refusal))
          return make_error(host_error_message(refusal));
        url_.host_end_ = static_cast<std::uint32_t>(o.size());
        p = to_port ? q + 1 : q;
        state = to_port ? State::port : State::path_start;
        break;
      }

      // port state
      case State::port: {
        // The range check runs after each digit, so a long digit run fails at 65536 instead of
        // overflowing.
        std::size_t q = p;
        unsigned value = 0;
        for (; q < n && is_ascii_digit(static_cast<unsigned char>(in_[q])); ++q) {
          value = value * 10 + static_cast<unsigned>(in_[q] - '0');
          if (value > 65535) return make_error("invalid URL: port out of range");
        }
        const int d = at(q);
        if (!(d == -1 || d == '/' || d == '?' || d == '#' || (special_ && d == '\\')))
          return make_error("invalid URL: bad port");
        if (q > p && static_cast<int>(value) != default_port(kind_)) {
          url_.port_ = static_cast<std::uint16_t>(value);
          o += ':';
          append_decimal(o, value);
        }
        p = q;
        state = State::path_start;
        break;
      }

      // file state
      case State::file:
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_slash;
        } else if (base_ && base_->scheme() == "file") {
          copy_base(3);
          if (c == '?') {
            drop_query();
            start_query();
            ++p;
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            ++p;
            state = State::fragment;
          } else if (c != -1) {
            drop_query();
            if (!starts_with_drive_letter(in_.substr(p)))
              shorten_path();
            else
              o.resize(url_.path_start_);
            state = State::path;
          } else {
            state = State::done;
          }
        } else {
          set_empty_file_host();
          state = State::path;
        }
        break;

      // file slash state
      case State::file_slash:
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_host;
        } else {
          if (base_ && base_->scheme() == "file") {
            copy_base(1);
            const std::string_view bp = base_->path();
            if (!starts_with_drive_letter(in_.substr(p)) && bp.size() >= 3 && bp[0] == '/' &&
                is_ascii_alpha(static_cast<unsigned char>(bp[1])) && bp[2] == ':' && (bp.size() == 3 || bp[3] == '/'))
              o.append(bp.substr(0, 3));
          } else {
            set_empty_file_host();
          }
          state = State::path;
        }
        break;

      // file host state
      case State::file_host: {
        std::size_t q = p;
        while (q < n && in_[q] != '/' && in_[q] != '\\' && in_[q] != '?' && in_[q] != '#') ++q;
        const std::string_view buffer = in_.substr(p, q - p);
        set_empty_file_host();
        if (is_drive_letter(buffer)) {
          state = State::path;  // the drive letter is the first path segment, not a host
          break;
        }
        if (!buffer.empty()) {
          if (std::string refusal; !parse_host(o, buffer, false, refusal))
            return make_error(host_error_message(refusal));
          if (std::string_view(o).substr(url_.host_start_) == "localhost") o.resize(url_.host_start_);
          url_.host_end_ = static_cast<std::uint32_t>(o.size());
        }
        p = q;
        state = State::path_start;
        break;
      }

      // path start state
      case State::path_start:
        set_path_start();
        if (special_) {
          if (c == '/' || c == '\\') ++p;
          state = State::path;
        } else if (c == '?') {
          start_query();
          ++p;
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          ++p;
          state = State::fragment;
        } else if (c != -1) {
          if (c == '/') ++p;
          state = State::path;
        } else {
          state = State::done;
        }
        break;

      // path state
      case State::path: {
        // One segment per turn: "/" and the encoded text, then dot segments are resolved.
        const std::size_t seg = o.size();
        o += '/';
        std::size_t q = p;
        while (q < n) {
          const char d = in_[q];
          if (d == '/' || d == '?' || d == '#' || (special_ && d == '\\')) break;
          ++q;
        }
        append_percent_encoded(o, in_.substr(p, q - p), kPathSet);
        const std::string_view text = std::string_view(o).substr(seg + 1);
        const int term = at(q);
        const bool slash = is_slash(term);
        // The dot tests run on the encoded text, so "%2E" segments count. ".." removes this
        // segment and the previous one; a final dot segment leaves a trailing '/', so "/a/b/.."
        // becomes "/a/".
        if (is_double_dot(text)) {
          o.resize(seg);
          shorten_path();
          if (!slash) o += '/';
        } else if (is_single_dot(text)) {
          o.resize(seg);
          if (!slash) o += '/';
        } else if (kind_ == SchemeKind::file && seg == url_.path_start_ && is_drive_letter(text)) {
          // seg holds the '/', so seg + 2 is the separator after the letter, and "C|" becomes
          // "C:".
          o[seg + 2] = ':';
        }
        // This skips the terminator. At the end of input p passes n, but the state is then done.
        p = q + 1;
        if (slash) break;
        if (term == '?') {
          start_query();
          state = State::query;
        } else if (term == '#') {
          start_fragment();
          state = State::fragment;
        } else {
          state = State::done;
        }
        break;
      }

      // opaque path state
      case State::opaque_path: {
        std::size_t q = p;
        while (q < n && in_[q] != '?' && in_[q] != '#') ++q;
        // Only the C0 control set is encoded here, so spaces and slashes stay as written.
        append_percent_encoded(o, in_.substr(p, q - p), kC0ControlSet);
        p = q + 1;
        if (q == n) {
          state = State::done;
        } else if (in_[q] == '?') {
          start_query();
          state = State::query;
        } else {
          start_fragment();
          state = State::fragment;
        }
        break;
      }

      // query state
      case State::query: {
        // A query runs to the first '#' or to the end; everything after that '#' is fragment.
        std::size_t q = in_.find('#', p);
        if (q == std::string_view::npos) q = n;
        append_percent_encoded(o, in_.substr(p, q - p), special_ ? kSpecialQuerySet : kQuerySet);
        if (q < n) {
          start_fragment();
          p = q + 1;
          state = State::fragment;
        } else {
          state = State::done;
        }
        break;
      }

      // fragment state
      case State::fragment:
        append_percent_encoded(o, in_.substr(p), kFragmentSet);
        state = State::done;
        break;
    }
  }
  finish();
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const { return port_; }

std::string_view Url::path() const {
  const std::size_t end = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : href_.size();
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_start_) return std::nullopt;
  const std::size_t end = fragment_start_ ? *fragment_start_ : href_.size();
  return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_start_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_start_ + 1);
}

std::string_view Url::username() const {
  if (!has_host_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const {
  if (!has_host_ || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

bool Url::has_opaque_path() const { return opaque_path_; }

// The start is where the current query sits, or where one would be inserted before the fragment.
// An empty string still writes a lone "?".
void Url::set_query(std::optional<std::string_view> query) {
  // The value is taken as the raw query: nothing is stripped, only what the set requires is encoded.
  const std::size_t start = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : href_.size();
  const std::size_t end = fragment_start_ ? *fragment_start_ : href_.size();
  // The check keeps the current text plus the raw query within kMaxInput, and throws instead of
  // returning an error.
  if (query && query->size() > kMaxInput - std::min(href_.size(), kMaxInput))
    throw std::length_error("URL query too long");
  std::string tail = href_.substr(end);
  href_.resize(start);
  if (query) {
    query_start_ = static_cast<std::uint32_t>(href_.size());
    href_ += '?';
    const bool special = classify_scheme(scheme()) != SchemeKind::other;
    append_percent_encoded(href_, *query, special ? kSpecialQuerySet : kQuerySet);
  } else {
    query_start_.reset();
    // An opaque path must not end in spaces once nothing follows it, or the text would not read back.
    if (opaque_path_ && tail.empty())
      while (href_.size() > path_start_ && href_.back() == ' ') href_.pop_back();
  }
  // The fragment, if any, is moved to follow the new query, and the saved tail is appended after
  // it.
  if (fragment_start_) fragment_start_ = static_cast<std::uint32_t>(href_.size());
  href_ += tail;
}

}  // namespace kq
