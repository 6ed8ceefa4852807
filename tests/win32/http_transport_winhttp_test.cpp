// The WinHTTP transport against a loopback server of the test that answers with raw bytes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "win32/http_transport_winhttp.h"

namespace kq::http::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers one connection with `response` (after reading the request head) and closes it; keeps the
// request head it read.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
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
  ~RawServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& request() const { return request_; }

 private:
  void serve() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(client, response_.data(), static_cast<int>(response_.size()), 0);
    shutdown(client, SD_BOTH);
    closesocket(client);
  }
  std::string response_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string request_;
};

struct Fetched {
  Result<ResponseHead> head = make_error("not sent");
  std::string body;
  int heads = 0;
};

Fetched fetch(const std::string& url, const Headers& headers = {}, ClientOptions options = {},
              std::optional<std::string> refuse_chunk = std::nullopt) {
  Fetched fetched;
  TransportHandlers handlers;
  handlers.on_head = [&](const ResponseHead&) {
    ++fetched.heads;
    return BodyAction::read;
  };
  handlers.on_chunk = [&](std::span<const char> chunk) -> std::optional<std::string> {
    if (refuse_chunk) return refuse_chunk;
    fetched.body.append(chunk.data(), chunk.size());
    return std::nullopt;
  };
  fetched.head = win32::make_winhttp_transport()->send(url, headers, options, handlers);
  return fetched;
}

const std::string* header(const ResponseHead& head, const std::string& name) {
  for (const auto& h : head.headers) {
    if (_stricmp(h.name.c_str(), name.c_str()) == 0) return &h.value;
  }
  return nullptr;
}

const std::string manifest = R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})";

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
  auto fetched = fetch(server.url("/installer.exe"));
  ASSERT_TRUE(fetched.head) << fetched.head.error().message;
  ASSERT_NE(header(*fetched.head, "Content-Length"), nullptr);
  EXPECT_EQ(*header(*fetched.head, "Content-Length"), "5");
  EXPECT_THAT(fetched.body, StartsWith("hello"));
}

TEST(WinHttpTransport, FailsWithTheClientsTexts) {
  auto refused = fetch("http://127.0.0.1:1/latest.json");
  ASSERT_FALSE(refused.head);
  EXPECT_THAT(refused.head.error().message, StartsWith("error sending request for url (http://127.0.0.1:1/latest.json): "));
  EXPECT_EQ(refused.heads, 0);

  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto refused_body = fetch(server.url("/"), {}, {}, std::string("the body is too long"));
  ASSERT_FALSE(refused_body.head);
  EXPECT_EQ(refused_body.head.error().message, "error reading response body: the body is too long");

}

}  // namespace
}  // namespace kq::http::transport
