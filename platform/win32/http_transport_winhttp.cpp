// The HTTP client's transport over WinHTTP: the system's proxy settings and certificate store.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "win32/http_transport_winhttp.h"
#include "text.h"

namespace kq::http {
namespace {

// Closes any WinHTTP handle (session, connection or request) when its unique_ptr ends; in send
// they are declared session, connection, request, so they close in reverse: the request first, the
// session last.
struct InternetHandleDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleDeleter>;

// Looks for the code's text in winhttp.dll's message table and then among the system's messages,
// trims trailing CR, LF and spaces, and falls back to "WinHTTP error" when none is found; os_error
// puts the code next to the text.
std::string winhttp_message(DWORD code) {
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return os_error(text.empty() ? "WinHTTP error" : win32::narrow(text), static_cast<int>(code)).message;
}

// The head lines after the status line, as WinHTTP keeps them (the final response's only).
Headers read_headers(HINTERNET request) {
  // This first call has no buffer and only learns the needed size in bytes, so its failure is
  // expected and not checked.
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  // One extra wide character of room; the second call sets size to the bytes it wrote, and the
  // resize below trims the string to them.
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = win32::narrow(raw);
  Headers headers;
  // Each pass steps over one CRLF and takes the line up to the next; lines without a colon, such
  // as the empty line at the end, are skipped. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n" this yields
  // {A, 1}, and the loop stops once the CRLF it is on is the last two characters.
  std::size_t start = text.find("\r\n");  // past the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    std::size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    }
    start = end;
  }
  return headers;
}

// Makes one GET per send, with a new WinHTTP session for each call.
class WinHttpTransport final : public Transport {
 public:
  Result<ResponseHead> send(const std::string& url, const Headers& headers, const ClientOptions& options,
                            const TransportHandlers& handlers) override;
};

// Cracks the URL, opens session, connection and request, sends, reads status and headers for
// on_head, then passes body chunks to on_chunk until the body ends, on_head says stop, a call
// fails or the deadline passes; success returns the head.
Result<ResponseHead> WinHttpTransport::send(const std::string& url, const Headers& headers,
                                            const ClientOptions& options, const TransportHandlers& handlers) {
  const auto request_error = [&](const std::string& detail) {
    return make_error("error sending request for url (" + url + "): " + detail);
  };
  const auto body_error = [](const std::string& detail) { return make_error("error reading response body: " + detail); };

  std::wstring wide_url = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 makes WinHttpCrackUrl point into wide_url instead of copying, so host and
  // target are copied out of it below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return request_error(winhttp_message(GetLastError()));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A URL with neither path nor query asks for "/".
  if (target.empty()) target = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  // Automatic proxy discovery first; if a session of that access type cannot be opened, the
  // default proxy settings are tried.
  InternetHandle session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return make_error("error building the HTTP client: " + winhttp_message(GetLastError()));
  // The count is passed to WinHTTP as milliseconds, for resolving, connecting, sending and
  // receiving alike.
  int idle = static_cast<int>(options.limits.idle_timeout.count());
  WinHttpSetTimeouts(session.get(), idle, idle, idle, idle);

  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return request_error(winhttp_message(GetLastError()));
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return request_error(winhttp_message(GetLastError()));
  // Every wait on the wire lasts the idle time, or less when the transfer's deadline comes first.
  std::optional<TransferDeadline> deadline;
  // Asks the handlers for the deadline again each time, as it may have moved. With idle 30000 and
  // 2.4 ms left, ceil gives 3 ms; a passed deadline gives a negative count, clamped to 1.
  const auto bound_waits = [&] {
    deadline = handlers.deadline ? handlers.deadline() : std::nullopt;
    int wait = idle;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->at - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, idle));  // 0 would mean no limit
    }
    WinHttpSetTimeouts(request.get(), wait, wait, wait, wait);
  };
  // Used after a failed call to report the deadline instead of WinHTTP's own timeout text.
  const auto expired = [&] { return deadline && std::chrono::steady_clock::now() >= deadline->at; };
  bound_waits();

  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;  // the client follows redirects by its own rules
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  // Security flags are set only when a check is relaxed: invalid certificates cover unknown
  // authority, date and usage; invalid hostnames cover a name mismatch.
  DWORD security = 0;
  if (options.accept_invalid_certs) {
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  }
  if (options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security != 0) WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);

  std::wstring header_lines;
  // Each header becomes one "name: value\r\n" line; the length passed is counted in wide
  // characters.
  for (const auto& h : headers) header_lines += win32::widen(h.name + ": " + h.value + "\r\n");
  if (!WinHttpSendRequest(request.get(), header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str(),
                          static_cast<DWORD>(header_lines.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    // Read at once, before expired() or deadline_text can make other calls.
    DWORD code = GetLastError();
    return request_error(expired() ? deadline_text(*deadline) : winhttp_message(code));
  }

  ResponseHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return request_error(winhttp_message(GetLastError()));
  }
  head.status = static_cast<long>(status);
  head.headers = read_headers(request.get());
  // When on_head says stop, no body is read and the head is the result.
  if (handlers.on_head(head) == BodyAction::stop) return head;

  std::vector<char> buffer;
  for (;;) {
    bound_waits();  // the head and each chunk may move the deadline
    if (expired()) return body_error(deadline_text(*deadline));
    // What has arrived, so each chunk is passed on as soon as it is there.
    DWORD available = 0;
    // The call waits, up to the bounded time, until some data has arrived or the body has ended.
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
      DWORD code = GetLastError();
      return body_error(expired() ? deadline_text(*deadline) : winhttp_message(code));
    }
    // Nothing available means the body has ended.
    if (available == 0) return head;
    // At most 1 MiB (1 << 20 bytes) is read per chunk, however much is waiting.
    buffer.resize(std::min<DWORD>(available, 1 << 20));
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      DWORD code = GetLastError();
      return body_error(expired() ? deadline_text(*deadline) : winhttp_message(code));
    }
    if (read == 0) return head;
    // A text from on_chunk ends the transfer as a body error with that text.
    if (auto failure = handlers.on_chunk(std::span<const char>(buffer.data(), read))) return body_error(*failure);
  }
}

}  // namespace

}  // namespace kq::http

namespace kq::win32 {

std::shared_ptr<http::Transport> make_winhttp_transport() { return std::make_shared<http::WinHttpTransport>(); }

}  // namespace kq::win32
