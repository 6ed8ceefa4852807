// Shared by the updater tests: temporary folders, real minisign keys and signatures, a loopback server.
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
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/minisign.h"

namespace kq::testing {

namespace fs = std::filesystem;

// Reads the whole file in binary; a file that cannot be opened gives an empty string, not an
// error.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates first, so a file left from an earlier step is replaced rather than extended.
inline void write_text(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Wraps s in single quotes for the shell. Each quote inside becomes '\'', which closes the
// quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Base64 of the raw bytes, used for the pubkey setting, which carries the whole key file.
inline std::string base64(std::string_view data) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// A new folder under the system's temporary folder, made by mkdtemp, which replaces the XXXXXX
// with a unique name. It is removed with all its contents when the object goes, and errors during
// removal are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kq-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Not copyable, so no two objects remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A key pair made by the minisign tool, and signatures made with it.
class MinisignKeys {
 public:
  // Makes a new key pair in dir when constructed; -W leaves the secret key without a password, so
  // signing never prompts.
  explicit MinisignKeys(const fs::path& dir, const std::string& name = "key") : pub_(dir / (name + ".pub")),
                                                                                 sec_(dir / (name + ".key")) {
    run("minisign -G -W -p " + shell_quote(pub_.string()) + " -s " + shell_quote(sec_.string()));
  }

  std::string pubkey_file() const { return read_text(pub_); }
  std::string pubkey_base64() const { return base64(pubkey_file()); }

  // The signature file's text for `file`; prehashed unless legacy.
  std::string sign(const fs::path& file, const std::string& trusted_comment = "", bool legacy = false) const {
    // The signature goes beside the file with .minisig appended, named by -x; -l asks for the
    // legacy, non-prehashed form.
    fs::path sig = file.string() + ".minisig";
    std::string cmd = "minisign -S -s " + shell_quote(sec_.string()) + " -m " + shell_quote(file.string()) +
                      " -x " + shell_quote(sig.string());
    if (legacy) cmd += " -l";
    // An empty comment leaves -t off, and the tool then writes its own trusted comment.
    if (!trusted_comment.empty()) cmd += " -t " + shell_quote(trusted_comment);
    run(cmd);
    return read_text(sig);
  }

 private:
  static void run(const std::string& cmd) {
    // Output is discarded and input comes from /dev/null, so a tool that asks for anything gets
    // end of file instead of waiting.
    std::string quiet = cmd + " >/dev/null 2>&1 </dev/null";
    // Any status other than zero throws, with the command line in the message.
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
  }
  fs::path pub_;
  fs::path sec_;
};

// An HTTP server on 127.0.0.1 with a port of its own, running on a thread for the life of the object.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about a second (500 rounds of 2 ms) for the listening thread, so requests made
    // right after start are not refused.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    // Only a started thread is stopped and joined, so the destructor does nothing after an
    // explicit stop or when start was never called.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  // The path is appended as given, so it should start with a slash; url("") gives the bare server
  // address.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on loopback where nothing listens (bound, then released).
inline int unused_port() {
  // Binding port 0 lets the system choose a free port, which getsockname reads back. After close,
  // connections to that port are refused unless something else takes it meanwhile.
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
