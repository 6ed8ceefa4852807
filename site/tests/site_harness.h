// Helpers shared by the site tests: temporary folders, the real kq-site process, an in-process
// site with a hand-set clock, and raw HTTP for request lines no client library would send.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <kq/site_settings.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

namespace kq::site::testing {

namespace fs = std::filesystem;

inline const std::string anon_key{kq::site::auth_anon_key};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kq-site-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs kq-site to completion with the given arguments.
inline RunResult run_site_command(const std::vector<std::string>& args) {
  TempDir io;
  // A command that wrongly starts serving must not hang the test.
  std::string command = "timeout 60 '" KQ_SITE_BINARY "'";
  for (const std::string& a : args) {
    std::string quoted;
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  command += " >'" + (io / "out").string() + "' 2>'" + (io / "err").string() + "'";
  int status = std::system(command.c_str());
  RunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text(io / "out");
  r.err = read_text(io / "err");
  return r;
}

// Password hashing takes seconds under the sanitizers; the library's 5 s read limit is too short.
inline httplib::Client slow_client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  return c;
}

// The real kq-site serve, on a free loopback port unless the arguments name one; stopped with
// SIGTERM.
class SiteProcess {
 public:
  explicit SiteProcess(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      args.insert(args.begin(), {"--port", "0"});
    }
    args.insert(args.begin(), {KQ_SITE_BINARY, "serve"});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    // Wait for the line that says where it listens.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    first_line_ = line;
    auto colon = line.rfind(':');
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("kq-site did not start: \"" + line + "\"");
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~SiteProcess() { stop(); }

  // Sends the signal and returns the exit code (-1 when it did not exit normally).
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return exit_code_;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(out_);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  httplib::Client client() const { return slow_client(port_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int exit_code_ = -1;
  std::string first_line_;
};

// A Site in this process on a real loopback socket, with a clock the test moves by hand.
class LocalSite {
 public:
  explicit LocalSite(const fs::path& data_dir, std::int64_t token_lifetime = 3600)
      : LocalSite(make_options(data_dir, token_lifetime)) {}

  explicit LocalSite(SiteOptions options) {
    options.clock = [this] { return now.load(); };
    site_ = std::make_unique<Site>(std::move(options));
    port_ = site_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { site_->run(); });
  }
  ~LocalSite() {
    site_->stop();
    thread_.join();
  }

  static SiteOptions make_options(const fs::path& data_dir, std::int64_t token_lifetime) {
    SiteOptions o;
    o.web_root = KQ_SITE_TEST_DIR "/webroot";
    o.public_dir = KQ_SITE_PUBLIC_DIR;
    o.data_dir = data_dir;
    o.token_lifetime = token_lifetime;
    return o;
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const { return slow_client(port_); }
  AuthStore& store() { return site_->store(); }
  DriveStore& drive() { return site_->drive(); }

  std::atomic<std::int64_t> now{1'800'000'000};

 private:
  std::unique_ptr<Site> site_;
  std::thread thread_;
  int port_ = 0;
};

// Sends `request` as written and returns the whole answer ("" when none came). The client library
// would decode header values such as Location, so the tests that look at them read raw bytes.
inline std::string raw_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

inline int raw_status(int port, const std::string& request) {
  std::string answer = raw_exchange(port, request);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The value of one header of a raw answer, as sent.
inline std::string raw_header(const std::string& answer, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  auto at = answer.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return answer.substr(at, answer.find("\r\n", at) - at);
}

inline int raw_get_status(int port, const std::string& target) {
  return raw_status(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace kq::site::testing
