// The HTTP client's transport over libcurl.
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "http_client_transport.h"

namespace kq::http::transport {
namespace {

// libcurl's global setup runs once per process and is never undone. call_once keeps concurrent
// first sends from racing on it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Per-send state that the three libcurl callbacks share through their user pointer. It lives on
// send's stack for the whole curl_easy_perform call.
struct Transfer {
  CURL* curl = nullptr;
  const Handlers* handlers = nullptr;
  std::chrono::milliseconds idle_timeout{};
  // Refreshed by every header and body callback; on_progress measures idleness from this time.
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped = false;  // on_head asked to skip the body
  // Set when on_chunk rejects a chunk. send reports it as a body error ahead of any libcurl code.
  std::optional<std::string> body_error;
  // Handler exceptions are caught so they do not unwind through libcurl's frames, and send
  // rethrows them after the transfer.
  std::exception_ptr failure;

  // The head is complete at the blank line that ends it; interim (1xx) heads are passed over.
  bool end_of_head() {
    // The status is read from libcurl rather than parsed from the status line. A 1xx head drops
    // its headers and reading goes on to the next head.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (head.status < 200) {
      head.headers.clear();
      return true;
    }
    head_delivered = true;
    try {
      if (handlers->on_head(head) == BodyAction::stop) stopped = true;
    } catch (...) {
      failure = std::current_exception();
      stopped = true;
    }
    // A false result makes the callback return 0, which aborts the transfer. send then treats
    // CURLE_WRITE_ERROR with stopped set as success.
    return !stopped;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = Clock::now();
  const std::size_t length = size * count;
  if (t->head_delivered) return length;  // trailers
  std::string_view line(data, length);
  // Each status line starts a new head, so headers of a 1xx or earlier response never leak into
  // the final one. Lines without a colon are dropped.
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();
  } else if (trim_ows(line).empty()) {
    if (!t->end_of_head()) return 0;  // ends the transfer with CURLE_WRITE_ERROR
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = Clock::now();
  // If a body byte arrives before the blank line that ends the head, the head is delivered first,
  // so on_head still runs before any chunk.
  if (!t->head_delivered && !t->end_of_head()) return 0;
  try {
    t->body_error = t->handlers->on_chunk(std::span<const char>(data, size * count));
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return t->body_error ? 0 : size * count;
}

// libcurl calls this about once a second while nothing arrives, and more often while data flows.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer. stalled records the cause, so send can report the idle
  // time instead of libcurl's abort text.
  t->stalled = Clock::now() - t->last_byte > t->idle_timeout;
  return t->stalled ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<ResponseHead> send(const std::string& url, const Headers& headers, const ClientOptions& options,
                          const Handlers& handlers) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("error building the HTTP client: curl_easy_init failed");

  // The list must outlive curl_easy_perform, since CURLOPT_HTTPHEADER keeps only the pointer.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return make_error("error building the HTTP client: out of memory");
    // Release comes before reset because, once the list is non-empty, append returns the same head
    // pointer, and reset would free the pointer it was just given. When append fails, the old list
    // is still owned here and gets freed.
    list.release();
    list.reset(next);
  }

  // Zeroed so that an empty first byte means libcurl left no text. The buffer must outlive the
  // perform call.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  t.idle_timeout = options.limits.idle_timeout;

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Turns off libcurl's use of signals for timeouts, which matters when sends run on several
  // threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Redirects are not followed here; get follows them under its own rules.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the head
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.idle_timeout.count()));
  // Turns on on_progress, which is the only place the idle timeout is checked after connecting.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.accept_invalid_certs) curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  if (options.accept_invalid_hostnames) curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);

  CURLcode code = curl_easy_perform(c);
  // Rethrown first, so a handler's exception takes precedence over any error text.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.body_error) return make_error("error reading response body: " + *t.body_error);
  // A stop from on_head aborts libcurl with a write error, which here is the expected end of a
  // skipped body.
  if (code == CURLE_OK || (t.stopped && code == CURLE_WRITE_ERROR)) {
    if (!t.head_delivered) return make_error("error sending request for url (" + url + "): no response head");
    return std::move(t.head);
  }
  // Error text is chosen in this order: the idle stall, then libcurl's own buffer, then the
  // generic text for the code.
  std::string detail = t.stalled ? "nothing arrived for " + std::to_string(t.idle_timeout.count()) + " ms"
                       : error_text[0] ? std::string(error_text)
                                       : std::string(curl_easy_strerror(code));
  // Whether the head was already delivered decides between the body-error form and the send-error
  // form.
  if (t.head_delivered) return make_error("error reading response body: " + detail);
  return make_error("error sending request for url (" + url + "): " + detail);
}

}  // namespace kq::http::transport
