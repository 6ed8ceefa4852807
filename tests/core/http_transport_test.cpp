// What every HTTP transport promises beyond the updater's cases (header values go out as given or not
// at all, a big body streams through without being held), and what the fetch process adds: however a
// transfer ends, and however the process dies or answers, the error is clean and nothing is left.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "http_transports.h"
#include "update_fixtures.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using testing::peak_rss_bytes;
using testing::RawServer;

http::TransportHandlers reading_handlers(std::uint64_t& received) {
  http::TransportHandlers handlers;
  handlers.on_head = [](const http::ResponseHead&) { return http::BodyAction::read; };
  handlers.on_chunk = [&received](std::span<const char> chunk) -> std::optional<std::string> {
    received += chunk.size();
    return std::nullopt;
  };
  return handlers;
}

// The children of every thread of this process, zombies among them.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// The largest peak resident memory of the running children (ru_maxrss would not do: a child started
// with vfork, as posix_spawn does, reports its parent's peak).
std::uint64_t children_peak_rss_bytes() {
  std::uint64_t most = 0;
  for (pid_t pid : child_processes()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) most = std::max<std::uint64_t>(most, std::stoull(line.substr(6)) * 1024);
    }
  }
  return most;
}

class TransportTest : public ::testing::TestWithParam<testing::TransportCase> {};

// A value that would end the header line early is refused before anything is sent; any other byte
// arrives as it was given.
TEST_P(TransportTest, HeaderValuesGoOutExactlyOrNotAtAll) {
  testing::LoopbackServer server;
  std::mutex mutex;
  int requests = 0;
  std::string carried;
  server.server().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ++requests;
    carried = req.get_header_value("X-Carried");
    res.set_content("ok", "text/plain");
  });
  server.start();
  const std::string url = server.url("/h");
  const std::string every_other_byte = "a\tb \"c\" ;=, \x7f\x80\xc3\xa9\xff z";
  const struct {
    std::string name, value;
    bool sent;
  } cases[] = {
      {"X-Carried", every_other_byte, true},
      {"X-Carried", "a\r\nX-Injected: 1", false},
      {"X-Carried", "a\nX-Injected: 1", false},
      {"X-Carried", "a\rX-Injected: 1", false},
      {"X-Carried", std::string("a\0X-Injected: 1", 15), false},
      {"X-Carried\r\nX-Injected", "1", false},
      {"X Carried", "1", false},
      {"", "1", false},
  };
  auto transport = GetParam().make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const int before = requests;
    std::uint64_t received = 0;
    auto head = transport->send(url, {{c.name, c.value}}, {}, reading_handlers(received));
    if (c.sent) {
      ASSERT_TRUE(head) << head.error().message;
      EXPECT_EQ(carried, c.value);
      EXPECT_EQ(received, 2u);
    } else {
      ASSERT_FALSE(head);
      EXPECT_TRUE(head.error().message.starts_with("error sending request for url (" + url + "): "))
          << head.error().message;
      std::lock_guard lock(mutex);
      EXPECT_EQ(requests, before);
    }
  }
}

// A body many times the bound arrives whole, and neither this process nor a fetch process holds it.
TEST_P(TransportTest, ABigBodyStreamsThroughWithoutBeingHeld) {
  constexpr std::uint64_t size = 256ull << 20;
  constexpr std::uint64_t bound = 48ull << 20;
  RawServer server([](RawServer& s, int fd) {
    if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) {
      s.stream(fd, size, false);
    }
  });
  const std::uint64_t before = peak_rss_bytes();
  std::uint64_t received = 0;
  std::uint64_t children_peak = 0;
  http::TransportHandlers handlers = reading_handlers(received);
  handlers.on_chunk = [&](std::span<const char> chunk) -> std::optional<std::string> {
    if (received % (16 << 20) < chunk.size()) children_peak = std::max(children_peak, children_peak_rss_bytes());
    received += chunk.size();
    return std::nullopt;
  };
  auto head = GetParam().make()->send(server.url("/big"), {}, {}, handlers);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(received, size);
  EXPECT_LT(peak_rss_bytes() - before, bound);
  EXPECT_LT(children_peak, bound);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::ValuesIn(testing::http_transports()),
                         testing::transport_name);

// Open Unix-domain sockets, the kind the transport makes: the loopback servers' own come and go as
// their threads notice the client is gone.
int open_local_sockets() {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
  int count = 0;
  for (int fd : fds) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX) ++count;
  }
  return count;
}

bool no_child_left() {
  errno = 0;
  return child_processes().empty() && ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class FetchProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::Transport> transport(const fs::path& program = KQ_FETCH_PROGRAM) {
    return gtk::make_process_transport(program);
  }
  // A stand-in for the fetch program: a shell script that answers with these bytes (printf escapes).
  fs::path fake_program(const std::string& name, const std::string& script) {
    fs::path path = dir_.path() / name;
    testing::write_text(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  testing::TempDir dir_;
};

// The fetch process killed in the middle of a body ends the transfer with an error, never with a body
// taken for whole.
TEST_F(FetchProcessTest, AKilledFetchProcessEndsTheBodyWithAnError) {
  RawServer server([](RawServer& s, int fd) {
    if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n")) s.stream(fd, 1 << 20, false);
    s.hold(fd);
  });
  const int sockets = open_local_sockets();
  std::uint64_t received = 0;
  http::TransportHandlers handlers = reading_handlers(received);
  handlers.on_chunk = [&](std::span<const char> chunk) -> std::optional<std::string> {
    if (received == 0) {
      EXPECT_EQ(open_local_sockets(), sockets + 1);  // the transport's own, which it must close
      for (pid_t pid : child_processes()) ::kill(pid, SIGKILL);
    }
    received += chunk.size();
    return std::nullopt;
  };
  auto head = transport()->send(server.url("/x"), {}, {}, handlers);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "error reading response body: the fetch process was killed by signal 9");
  EXPECT_GT(received, 0u);
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(open_local_sockets(), sockets);
}

// What the libraries print on standard output (GLib's debug messages here) stays out of the answer.
TEST_F(FetchProcessTest, WhatLibrariesPrintStaysOutOfTheAnswer) {
  RawServer server([](RawServer& s, int fd) { s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); });
  ::setenv("G_MESSAGES_DEBUG", "all", 1);
  std::uint64_t received = 0;
  auto head = transport()->send(server.url("/x"), {}, {}, reading_handlers(received));
  ::unsetenv("G_MESSAGES_DEBUG");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(received, 5u);
}

TEST_F(FetchProcessTest, AFetchProgramThatCannotStartIsAnError) {
  testing::write_text(dir_.path() / "not-executable", "#!/bin/sh\n");
  testing::write_text(dir_.path() / "not-a-program", "no interpreter line\n");
  fs::permissions(dir_.path() / "not-a-program", fs::perms::owner_all);
  const std::pair<fs::path, std::string> cases[] = {
      {dir_.path() / "missing", "No such file or directory"},
      {"", "No such file or directory"},
      {dir_.path() / "not-executable", "Permission denied"},
      {dir_.path(), "Permission denied"},
      {dir_.path() / "not-a-program", "Exec format error"},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  for (const auto& [program, reason] : cases) {
    SCOPED_TRACE(program);
    std::uint64_t received = 0;
    auto head = transport(program)->send(url, {}, {}, reading_handlers(received));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "error sending request for url (" + url + "): the fetch process " +
                                        program.string() + " cannot be started: " + reason);
  }
  EXPECT_TRUE(no_child_left());
}

// Whatever the fetch process says or does, the program's side ends with the client's texts.
TEST_F(FetchProcessTest, BrokenAnswersAndEarlyEndsAreErrors) {
  const std::string head = R"(H\010\000\000\000\310\000\000\000\000\000\000\000)";  // 200, no headers
  const struct {
    std::string name, script, error;
  } cases[] = {
      {"exits", "exit 3", "error sending request for url (URL): the fetch process ended with status 3"},
      {"is killed", "kill -9 $$", "error sending request for url (URL): the fetch process was killed by signal 9"},
      {"unknown kind", R"(printf 'Z\000\000\000\000'; exec sleep 5)",
       "error sending request for url (URL): the fetch process sent a broken answer"},
      {"frame too long", R"(printf 'C\001\000\020\000'; exec sleep 5)",
       "error sending request for url (URL): the fetch process sent a broken answer"},
      {"chunk before the head", R"(printf 'C\001\000\000\000x'; exec sleep 5)",
       "error sending request for url (URL): the fetch process sent a broken answer"},
      {"head that does not read", R"(printf 'H\003\000\000\000abc'; exec sleep 5)",
       "error sending request for url (URL): the fetch process sent a broken answer"},
      {"two heads", "printf '" + head + head + "'; exec sleep 5",
       "error reading response body: the fetch process sent a broken answer"},
      {"ends in a chunk", "printf '" + head + R"(C\020\000\000\000abc')",
       "error reading response body: the fetch process ended with status 0"},
      {"ends after the head", "printf '" + head + "'", "error reading response body: the fetch process ended with status 0"},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sockets = open_local_sockets();
    std::uint64_t received = 0;
    auto got = transport(fake_program("fetch", c.script))->send(url, {}, {}, reading_handlers(received));
    ASSERT_FALSE(got);
    std::string expected = c.error;
    if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url);
    EXPECT_EQ(got.error().message, expected);
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(open_local_sockets(), sockets);
  }
}

// However the transfer ends, the fetch process is gone and reaped, its socket closed, and a body that
// was not wanted was dropped, not drained.
TEST_F(FetchProcessTest, NothingIsLeftWhateverEndsTheTransfer) {
  constexpr std::uint64_t flood = 96ull << 20;
  RawServer flooding([](RawServer& s, int fd) {
    if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(flood) + "\r\n\r\n")) {
      s.stream(fd, flood, false);
    }
  });
  RawServer dripping([](RawServer& s, int fd) {
    if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) s.drip(fd, "x", std::chrono::milliseconds(20));
  });
  RawServer small([](RawServer& s, int fd) { s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); });
  struct Case {
    std::string name;
    RawServer& server;
    std::function<void(http::TransportHandlers&)> change;
    std::string error;  // none: the transfer succeeds
    bool throws = false;
  };
  const std::vector<Case> cases = {
      {"stopped at the head", flooding,
       [](http::TransportHandlers& h) { h.on_head = [](const http::ResponseHead&) { return http::BodyAction::stop; }; },
       ""},
      {"a chunk refused", flooding,
       [](http::TransportHandlers& h) { h.on_chunk = [](std::span<const char>) { return std::optional<std::string>("no"); }; },
       "error reading response body: no"},
      {"a handler throws", flooding,
       [](http::TransportHandlers& h) {
         h.on_chunk = [](std::span<const char>) -> std::optional<std::string> { throw std::runtime_error("thrown"); };
       },
       "", true},
      {"the deadline passes", dripping,
       [](http::TransportHandlers& h) {
         // Room for the fetch process to start and bring the head first, on a busy machine too.
         const std::chrono::milliseconds allowed(2000);
         h.deadline = [allowed, at = std::chrono::steady_clock::now() + allowed] {
           return std::optional<http::TransferDeadline>(http::TransferDeadline{at, allowed});
         };
       },
       "error reading response body: the transfer did not end within 2000 ms"},
      {"read to its end", small, [](http::TransportHandlers&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sockets = open_local_sockets();
    const std::uint64_t sent_before = c.server.bytes_sent();
    std::uint64_t received = 0;
    http::TransportHandlers handlers = reading_handlers(received);
    c.change(handlers);
    if (c.throws) {
      EXPECT_THROW((void)transport()->send(c.server.url("/x"), {}, {}, handlers), std::runtime_error);
    } else {
      auto head = transport()->send(c.server.url("/x"), {}, {}, handlers);
      if (c.error.empty()) {
        ASSERT_TRUE(head) << head.error().message;
        EXPECT_EQ(head->status, 200);
      } else {
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().message, c.error);
      }
    }
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(open_local_sockets(), sockets);
    EXPECT_LT(c.server.bytes_sent() - sent_before, 32ull << 20);
  }
}

}  // namespace
}  // namespace kq
