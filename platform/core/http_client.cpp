/*
 * Carries out a GET as one Transport call per hop. get checks the scheme, then loops sending the
 * current URL. The handlers it gives the transport stop at a redirect's head, track the body's
 * declared and received sizes, and recompute the deadline from those sizes. When a hop answers
 * with a redirect status and a Location, its body is skipped, redirect_target resolves and vets
 * the next URL, and the same request headers are sent there. Any other head reaches the caller's
 * on_head. Header look-up, reason phrases and Content-Length parsing are exported as helpers.
 */
#include "http_client.h"

#include <algorithm>
#include <chrono>

#include "http_client_transport.h"
#include "url.h"

namespace kq::http {
namespace {

// Case folding is ASCII-only (adding 32 to A..Z), which is enough for header names; bytes outside
// A..Z compare as they are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Only these five statuses are followed. A 300 or 304 that carries a Location reaches on_head as a
// final answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads: only http and https, and never from https down to http.
Result<std::string> redirect_target(const std::string& from, const std::string& location) {
  auto base = Url::parse(from);
  auto to = base ? Url::parse(location, &*base) : base;
  if (!to) return make_error("error following redirect for url (" + from + "): invalid Location `" + location + "`");
  if (to->scheme() != "http" && to->scheme() != "https") {
    return make_error("error following redirect for url (" + from + "): refused a redirect to " + to->href());
  }
  if (base->scheme() == "https" && to->scheme() == "http") {
    return make_error("error following redirect for url (" + from + "): refused a redirect from https to http (" +
                      to->href() + ")");
  }
  return to->href();
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

Result<ResponseHead> get(Transport& transport, const std::string& url, const Headers& headers,
                         const ClientOptions& options, const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  if (auto parsed = Url::parse(url); !parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return make_error("error sending request for url (" + url + "): only http and https are fetched");
  }
  const std::uint64_t max_body = options.limits.max_body_bytes;
  // started is taken once, before the first hop, so every redirect spends from the same deadline.
  const auto started = std::chrono::steady_clock::now();
  std::string current = url;
  // redirects counts the hops already followed. With max_redirects 10, the eleventh response may
  // still be a redirect but then fails, so at most 10 are followed; with 0, the first redirect is
  // refused.
  for (int redirects = 0;; ++redirects) {
    // This state is rebuilt on each pass, so a redirect's Content-Length and bytes never count
    // toward the next response.
    std::optional<std::string> location;
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    TransportHandlers handlers;
    // The deadline is asked for again as the body's size becomes known. It is the base deadline
    // plus body / min_bytes_per_second seconds, where body is the larger of the declared and
    // received sizes. For example, 3,500,000 bytes at 1,000,000 bytes/s adds 3000 ms from the
    // quotient and 500 ms from 500,000 * 1000 / 1,000,000, for 3500 ms in all.
    handlers.deadline = [&]() -> std::optional<TransferDeadline> {
      const TransferLimits& limits = options.limits;
      if (limits.deadline.count() <= 0) return std::nullopt;
      std::chrono::milliseconds allowed = limits.deadline;
      if (limits.min_bytes_per_second > 0) {
        const std::uint64_t rate = limits.min_bytes_per_second;
        const std::uint64_t body = std::max(declared.value_or(0), received);
        constexpr std::uint64_t most = std::uint64_t(1) << 32;  // ms, some 50 days: a time point cannot overflow
        // Whole seconds and the remainder are converted separately, so body % rate * 1000 stays
        // small. At 4,294,967 seconds or more, the extra time is capped at 2^32 ms.
        const std::uint64_t extra = body / rate >= most / 1000 ? most : body / rate * 1000 + body % rate * 1000 / rate;
        allowed += std::chrono::milliseconds(static_cast<std::int64_t>(extra));
      }
      return TransferDeadline{started + allowed, allowed};
    };
    handlers.on_head = [&](const ResponseHead& head) {
      // A redirect status with a Location ends the hop without reading its body and is never shown
      // to the caller. A Location on any other status is ignored.
      if (const std::string* to = find_header(head.headers, "Location"); to && is_redirect(head.status)) {
        location = *to;
        return BodyAction::stop;
      }
      if (const std::string* length = find_header(head.headers, "Content-Length")) {
        // An unparsable Content-Length leaves declared empty, so only max_body bounds that body.
        declared = parse_content_length(*length);
      }
      return on_head(head);
    };
    handlers.on_chunk = [&](std::span<const char> chunk) -> std::optional<std::string> {
      received += chunk.size();
      // Both bounds are checked before the chunk is passed on, so the caller never sees bytes past
      // the declared length or past max_body.
      if (declared && received > *declared) {
        return "the body runs past its Content-Length of " + std::to_string(*declared) + " bytes";
      }
      if (received > max_body) return "the body is longer than " + std::to_string(max_body) + " bytes";
      on_chunk(chunk);
      return std::nullopt;
    };
    auto head = transport.send(current, headers, options, handlers);
    // An error, or a head that is not a redirect, is the result; only a redirect continues the
    // loop.
    if (!head || !location) return head;
    if (redirects == options.limits.max_redirects) {
      return make_error("error following redirect for url (" + current + "): too many redirects");
    }
    KQ_TRY_ASSIGN(next, redirect_target(current, *location));
    current = std::move(next);
  }
}

// Codes not listed here give none.
std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // Surrounding blanks are trimmed and one leading "+" is dropped. An empty value, or any other
  // non-digit, yields none.
  value = trim_ows(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Overflow guard: n * 10 + digit must fit in 64 bits, so "18446744073709551615" parses while
    // "18446744073709551616" yields none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace kq::http
