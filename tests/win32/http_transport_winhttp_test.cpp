// The WinHTTP transport against a loopback server of the test that answers with raw bytes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32/http_transport_winhttp.h"

namespace kq::http::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers one connection with the pieces of `response` (after reading the request head), `gap` apart,
// and closes it; keeps the request head it read.
class RawServer {
 public:
  // A single-piece response goes through the vector constructor with no gap.
  explicit RawServer(std::string response) : RawServer(std::vector<std::string>{std::move(response)}) {}
  // Binding to loopback with port 0 lets the system choose a free port, which getsockname then
  // reads back. The thread starts only once port_ is known, so url() works as soon as the
  // constructor returns.
  RawServer(std::vector<std::string> pieces, std::chrono::milliseconds gap = {})
      : pieces_(std::move(pieces)), gap_(gap) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener first makes an accept that is still waiting return INVALID_SOCKET, and
  // serve then returns. Without that, join would hang in a test whose request never reached the
  // server.
  ~RawServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& request() const { return request_; }

 private:
  // Reads only until the blank line that ends the request head. The first piece goes out at once
  // and each later piece waits gap_ before it is sent. shutdown before closesocket lets the client
  // see a clean end of stream after the last piece.
  void serve() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap_);
      // A failed send stops the remaining pieces, and the connection is closed all the same.
      if (::send(client, pieces_[i].data(), static_cast<int>(pieces_[i].size()), 0) < 0) break;
    }
    shutdown(client, SD_BOTH);
    closesocket(client);
  }
  std::vector<std::string> pieces_;
  std::chrono::milliseconds gap_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string request_;
};

// heads counts the on_head calls. It lets a test tell a failure before any head (0) from one after
// it.
struct Fetched {
  Result<ResponseHead> head;
  std::string body;
  int heads = 0;
};

// Each call makes a fresh WinHTTP transport. on_head always asks to read the body. When
// refuse_chunk is set, every chunk is refused with that text and nothing is appended. deadline,
// when given, becomes handlers.deadline. The lambdas capture body and heads by reference, and both
// live until send returns.
Fetched fetch(const std::string& url, const Headers& headers = {}, ClientOptions options = {},
              std::optional<std::string> refuse_chunk = std::nullopt,
              std::function<std::optional<TransferDeadline>()> deadline = nullptr) {
  std::string body;
  int heads = 0;
  TransportHandlers handlers;
  handlers.deadline = std::move(deadline);
  handlers.on_head = [&](const ResponseHead&) {
    ++heads;
    return BodyAction::read;
  };
  handlers.on_chunk = [&](std::span<const char> chunk) -> std::optional<std::string> {
    if (refuse_chunk) return refuse_chunk;
    body.append(chunk.data(), chunk.size());
    return std::nullopt;
  };
  // Built whole, not assigned: GCC 12 at -O3 warns falsely about the result's move assignment here.
  auto head = win32::make_winhttp_transport()->send(url, headers, options, handlers);
  return Fetched{std::move(head), std::move(body), heads};
}

// Matches names case-insensitively with _stricmp and returns the first match, or null when no
// header has that name.
const std::string* header(const ResponseHead& head, const std::string& name) {
  for (const auto& h : head.headers) {
    if (_stricmp(h.name.c_str(), name.c_str()) == 0) return &h.value;
  }
  return nullptr;
}

const std::string manifest = R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})";

// The request line must keep the path and query exactly as given. Each caller header must reach
// the wire with its own spelling. Looking up "content-type" in lowercase shows that response
// header names match regardless of case.
TEST(WinHttpTransport, ReadsAManifestAndSendsTheCallersHeaders) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(manifest.size()) + "\r\nConnection: close\r\n\r\n" + manifest);
  auto fetched = fetch(server.url("/desktop/updates/latest.json?x=1"),
                       {{"Accept", "application/json"}, {"User-Agent", "kestovar-updater/1.0"}});
  ASSERT_TRUE(fetched.head) << fetched.head.error().message;
  EXPECT_EQ(fetched.head->status, 200);
  EXPECT_EQ(fetched.heads, 1);
  ASSERT_NE(header(*fetched.head, "content-type"), nullptr);
  EXPECT_EQ(*header(*fetched.head, "content-type"), "application/json");
  EXPECT_EQ(fetched.body, manifest);
  EXPECT_THAT(server.request(), StartsWith("GET /desktop/updates/latest.json?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(server.request(), HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(server.request(), HasSubstr("\r\nUser-Agent: kestovar-updater/1.0\r\n"));
}

// The 302 comes back as a 302 with an empty body rather than the target's content. The 204 has no
// Content-Length and still ends with an empty body.
TEST(WinHttpTransport, GivesOtherStatusesAndRedirectsBackWithoutFollowingThem) {
  struct Case {
    std::string response;
    long status;
    std::string body;
  };
  for (const Case& c : {Case{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 404, "not here!"},
                        Case{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, ""},
                        Case{"HTTP/1.1 204 No Content\r\n\r\n", 204, ""}}) {
    RawServer server(c.response);
    auto fetched = fetch(server.url("/latest.json"));
    ASSERT_TRUE(fetched.head) << fetched.head.error().message;
    EXPECT_EQ(fetched.head->status, c.status);
    EXPECT_EQ(fetched.body, c.body);
  }
}

TEST(WinHttpTransport, PassesOnABodyPastItsLengthWithTheLengthForTheClientToRefuse) {
  // Windows' WinHTTP stops at the declared length, Wine's reads on; either way the client sees the
  // declared length beside what came.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more than was declared");
  // Only the start of the body is asserted, so the test holds under both behaviours described
  // above.
  auto fetched = fetch(server.url("/installer.exe"));
  ASSERT_TRUE(fetched.head) << fetched.head.error().message;
  ASSERT_NE(header(*fetched.head, "Content-Length"), nullptr);
  EXPECT_EQ(*header(*fetched.head, "Content-Length"), "5");
  EXPECT_THAT(fetched.body, StartsWith("hello"));
}

TEST(WinHttpTransport, FailsWithTheClientsTexts) {
  // Nothing is expected to listen on loopback port 1, so the connection fails before any head and
  // heads stays 0.
  auto refused = fetch("http://127.0.0.1:1/latest.json");
  ASSERT_FALSE(refused.head);
  EXPECT_THAT(refused.head.error().message, StartsWith("error sending request for url (http://127.0.0.1:1/latest.json): "));
  EXPECT_EQ(refused.heads, 0);

  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // A refusing on_chunk turns a good response into a failed result. The refusal text follows the
  // "error reading response body: " prefix.
  auto refused_body = fetch(server.url("/"), {}, {}, std::string("the body is too long"));
  ASSERT_FALSE(refused_body.head);
  EXPECT_EQ(refused_body.head.error().message, "error reading response body: the body is too long");

}

// Each piece within the idle time, all of them together longer than it: the body arrives whole.
TEST(WinHttpTransport, ABodyInSlowPiecesArrivesWhole) {
  // Six pieces of ten bytes make up the declared 60. At 150 ms apart the body takes about 750 ms
  // in all, past the 400 ms idle timeout, yet no single gap reaches it.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 60\r\nConnection: close\r\n\r\n"};
  for (char c : std::string("abcdef")) pieces.push_back(std::string(10, c));
  RawServer server(pieces, std::chrono::milliseconds(150));
  ClientOptions options;
  options.limits.idle_timeout = std::chrono::milliseconds(400);
  auto fetched = fetch(server.url("/installer.exe"), {}, options);
  ASSERT_TRUE(fetched.head) << fetched.head.error().message;
  EXPECT_EQ(fetched.body, "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffff");
}

// A body that drips in ends at the transfer's deadline, though no stretch reaches the idle time.
TEST(WinHttpTransport, ADrippingBodyEndsAtTheDeadline) {
  // resize adds twenty single "x" pieces after the head, 100 ms apart. That is about two seconds
  // in all and nowhere near 100000 bytes, and each gap stays well under the 2 s idle timeout. Only
  // the deadline, 500 ms from now, can end the transfer. The 500 ms in the expected text matches
  // the TransferDeadline's second field.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"};
  pieces.resize(21, "x");
  RawServer server(pieces, std::chrono::milliseconds(100));
  ClientOptions options;
  options.limits.idle_timeout = std::chrono::seconds(2);
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  auto fetched = fetch(server.url("/installer.exe"), {}, options, std::nullopt, [at] {
    return std::optional<TransferDeadline>(TransferDeadline{at, std::chrono::milliseconds(500)});
  });
  ASSERT_FALSE(fetched.head);
  EXPECT_EQ(fetched.head.error().message, "error reading response body: the transfer did not end within 500 ms");
}

}  // namespace
}  // namespace kq::http::transport
