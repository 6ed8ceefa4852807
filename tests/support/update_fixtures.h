// Shared by the updater tests: temporary folders (temp_dir.h), real minisign keys and signatures,
// loopback servers.
#pragma once

// Debian's cpp-httplib is built with these; the types' layout depends on them.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/minisign.h"
#include "temp_dir.h"

namespace kq::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string base64(std::string_view data) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// A key pair made by the minisign tool, and signatures made with it.
class MinisignKeys {
 public:
  explicit MinisignKeys(const fs::path& dir, const std::string& name = "key") : pub_(dir / (name + ".pub")),
                                                                                 sec_(dir / (name + ".key")) {
    run("minisign -G -W -p " + shell_quote(pub_.string()) + " -s " + shell_quote(sec_.string()));
  }

  std::string pubkey_file() const { return read_text(pub_); }
  std::string pubkey_base64() const { return base64(pubkey_file()); }

  // The signature file's text for `file`; prehashed unless legacy.
  std::string sign(const fs::path& file, const std::string& trusted_comment = "", bool legacy = false) const {
    fs::path sig = file.string() + ".minisig";
    std::string cmd = "minisign -S -s " + shell_quote(sec_.string()) + " -m " + shell_quote(file.string()) +
                      " -x " + shell_quote(sig.string());
    if (legacy) cmd += " -l";
    if (!trusted_comment.empty()) cmd += " -t " + shell_quote(trusted_comment);
    run(cmd);
    return read_text(sig);
  }

 private:
  static void run(const std::string& cmd) {
    std::string quiet = cmd + " >/dev/null 2>&1 </dev/null";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
  }
  fs::path pub_;
  fs::path sec_;
};

// An HTTP server on 127.0.0.1 with a port of its own, running on a thread for the life of the object.
// With httplib::SSLServer it speaks https (the constructor takes the certificate and key files).
template <class ServerType>
class BasicLoopbackServer {
 public:
  template <class... Args>
  explicit BasicLoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~BasicLoopbackServer() { stop(); }
  BasicLoopbackServer(const BasicLoopbackServer&) = delete;
  BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

  ServerType& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string url(const std::string& path) const {
    constexpr bool tls = std::is_same_v<ServerType, httplib::SSLServer>;
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  ServerType server_;
  std::thread thread_;
  int port_ = 0;
};
using LoopbackServer = BasicLoopbackServer<httplib::Server>;
using TlsLoopbackServer = BasicLoopbackServer<httplib::SSLServer>;

// A self-signed certificate for 127.0.0.1 made by the openssl tool: cert.pem and key.pem in `dir`.
inline void make_loopback_certificate(const fs::path& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=127.0.0.1 -keyout " + shell_quote((dir / "key.pem").string()) + " -out " +
                    shell_quote((dir / "cert.pem").string()) + " >/dev/null 2>&1 </dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A loopback server for answers no well-behaved server gives: each connection's request head is read,
// then `script` writes to the socket as it likes (on a thread of its own) and the connection closes.
class RawServer {
 public:
  using Script = std::function<void(RawServer& server, int fd)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint64_t bytes_sent() const { return sent_; }

  // Writes all of `data`; false once the client is gone.
  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      if (!wait_for(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Writes `total` bytes of filler, as chunks of chunked coding when `chunked`; stops when the client is gone.
  void stream(int fd, std::uint64_t total, bool chunked) {
    const std::string block(64 * 1024, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
    for (std::uint64_t done = 0; done < total; done += block.size()) {
      if (chunked && !send_all(fd, size_line)) return;
      if (!send_all(fd, block)) return;
      if (chunked && !send_all(fd, "\r\n")) return;
    }
    if (chunked) send_all(fd, "0\r\n\r\n");
  }
  // Writes `piece` again and again, one every `every`, until the client is gone.
  void drip(int fd, std::string_view piece, std::chrono::milliseconds every) {
    while (!stopping_ && send_all(fd, piece)) std::this_thread::sleep_for(every);
  }
  // Sends nothing more until the client gives up (or the server ends).
  void hold(int fd) {
    char scratch[4096];
    while (wait_for(fd, POLLIN) && ::recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
  }

 private:
  // False when the server is stopping or the socket failed.
  bool wait_for(int fd, short events) {
    while (!stopping_) {
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0) return false;
      if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    }
    return false;
  }
  void accept_loop() {
    while (wait_for(listener_, POLLIN)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && wait_for(fd, POLLIN)) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) script_(*this, fd);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> sent_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

inline std::uint64_t peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A port on loopback where nothing listens (bound, then released).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kq::testing
