/*
 * Tests SingleInstanceGuard across real processes. When KQ_SI_HELPER is set, the test binary acts
 * as a launch of the program instead: a static initializer runs run_helper before the test runner.
 * run_helper acquires a guard from its own working folder and command line and prints its role and
 * each received message. Child spawns that helper with a chosen folder and environment and parses
 * its output into a Report. The SingleInstance fixture gives each test a fresh runtime folder and
 * can take the lock or bind the socket by hand to imitate other instances. Guards made in this
 * process are served while tests wait in pump_until or iterate the default GLib context.
 */
#include "linux/single_instance_linux.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/copy_data.h"
#include "linux/fd.h"
#include "main_context.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kq::linux_os::Fd;
using kq::linux_os::InstanceRole;
using kq::linux_os::SingleInstanceGuard;
using kq::linux_os::SingleInstanceOptions;
using kq::testing::pump_until;

namespace {

// Gives the words the helper prints and that Report::role is compared against. "?" is returned
// only for a value outside the three enumerators.
const char* role_name(InstanceRole role) {
  switch (role) {
    case InstanceRole::first: return "first";
    case InstanceRole::handed_over: return "handed_over";
    case InstanceRole::standalone: return "standalone";
  }
  return "?";
}

// Two lowercase digits per byte, high nibble first, so binary hand-off data fits on one output
// line; for example "\n" (0x0a) becomes "0a".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex. A trailing odd character is dropped, and empty text gives an empty string, which
// is what an empty message prints as.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// std::atol turns non-numeric text into 0 rather than the fallback.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

// The test program doubles as a launch of the program: started with KQ_SI_HELPER set, it builds the
// hand-off from its own working folder and command line, as the program does, reports its role (and,
// when first, each message it receives) on standard output, and ends.
[[noreturn]] void run_helper() {
  // /proc/self/cmdline separates arguments with NUL, so reading up to each '\0' keeps an empty
  // argument as its own element, as the first test needs.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  char cwd[4096];
  // If getcwd fails the working folder is sent as empty.
  std::string working_dir = getcwd(cwd, sizeof cwd) ? cwd : "";

  SingleInstanceOptions options;
  options.runtime_dir = std::getenv("KQ_SI_DIR");
  options.answer_timeout = std::chrono::milliseconds(env_number("KQ_SI_TIMEOUT_MS", 10000));
  options.connect_retry = std::chrono::milliseconds(env_number("KQ_SI_RETRY_MS", 1000));
  // Left at -1, the received count can never equal it, so a first instance listens until killed. A
  // value of 0 skips the loop entirely.
  long expect = env_number("KQ_SI_EXPECT", -1);

  auto start = Clock::now();
  // Only the acquire call is timed, so tests can check how long a hand-off waited for its answer.
  auto guard = SingleInstanceGuard::acquire(std::getenv("KQ_SI_ID"), kq::encode_copy_data(working_dir, args), options);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Exit code 2 plus an "error" line. Report stores that whole line in role, so a failed role
  // check shows the error.
  if (!guard) {
    std::printf("error %s\n", guard.error().message.c_str());
    std::fflush(stdout);
    _exit(2);
  }
  // The role line is flushed before listening starts, so the parent can read it while a first
  // instance keeps running.
  std::printf("role %s %lld\n", role_name(guard->role()), static_cast<long long>(elapsed));
  std::fflush(stdout);
  if (guard->role() == InstanceRole::first) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    long received = 0;
    // Each message is printed and flushed at once. Reaching the KQ_SI_EXPECT count quits the loop,
    // so the helper ends with code 0.
    if (!guard->start_listening([&](std::uint32_t dw_data, std::string data) {
          std::printf("msg %u %s\n", dw_data, hex(data).c_str());
          std::fflush(stdout);
          if (++received == expect) g_main_loop_quit(loop);
        })) {
      _exit(3);
    }
    if (expect != 0) g_main_loop_run(loop);
  }
  // _exit ends the process here without returning into the test runner.
  _exit(0);
}

// Runs during static initialization, before main, so a helper launch never starts the tests.
[[maybe_unused]] const bool helper_started = [] {
  if (std::getenv("KQ_SI_HELPER")) run_helper();
  return false;
}();

// The defaults stay in place when the child printed no role line (elapsed_ms -1) or was never
// reaped by exited() (exit_code -1).
struct Report {
  std::string role;
  long elapsed_ms = -1;
  std::vector<std::pair<std::uint32_t, std::string>> messages;
  int exit_code = -1;
};

class Child {
 public:
  // Spawns this same executable with extra_args. env_extra entries replace inherited ones of the
  // same name, and cwd becomes the working folder the helper reports in its hand-off.
  Child(const fs::path& runtime_dir, const std::string& id, std::vector<std::string> extra_args,
        std::map<std::string, std::string> env_extra = {}, const fs::path& cwd = "/") {
    std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // These three are always set last, overriding anything the caller or the environment supplied.
    env_extra["KQ_SI_HELPER"] = "1";
    env_extra["KQ_SI_DIR"] = runtime_dir.string();
    env_extra["KQ_SI_ID"] = id;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // Drops inherited entries whose name is also in env_extra, so no variable appears twice.
      if (!env_extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : env_extra) env.push_back(k + "=" + v);
    std::vector<char*> a, e;
    // The char pointers point into argv and env, which stay alive until the spawn call returns.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    GError* error = nullptr;
    std::string dir = cwd.string();
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status to the waitpid calls below. Only standard
    // output is piped; standard input and error are inherited.
    bool ok = g_spawn_async_with_pipes(dir.c_str(), a.data(), e.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                       &pid_, nullptr, &out_, nullptr, &error);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
    // Keeps the full argv, executable path included, since that is what the helper reads from
    // /proc/self/cmdline and hands over.
    args_ = argv;
  }
  // Kills and reaps a child still running, so a failed test leaves no helper behind.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  const std::vector<std::string>& args() const { return args_; }
  pid_t pid() const { return pid_; }

  // Non-blocking. A signal death is coded as 128 plus the signal, so SIGKILL (9) gives 137.
  bool exited() {
    if (reaped_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return reaped_;
  }

  // Reads a line of the child's output, waiting at most the given time.
  std::string read_line(std::chrono::milliseconds limit) {
    // Serves a buffered line first. Timeout, end of file and read errors all return an empty
    // string, which report() treats as the end of output.
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      // Recomputed on each pass, so several partial reads share one deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Blocks until the child is gone. The status is not kept, so exit_code_ stays -1.
  void kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }

  // After the child has exited: all it reported.
  Report report() {
    Report r;
    r.exit_code = exit_code_;
    for (std::string line; !(line = read_line(2s)).empty();) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "role") {
        in >> r.role >> r.elapsed_ms;
      } else if (kind == "msg") {
        std::uint32_t dw = 0;
        std::string data;
        in >> dw >> data;
        r.messages.emplace_back(dw, unhex(data));
      } else {
        r.role = line;
      }
    }
    return r;
  }

 private:
  GPid pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::string buffer_;
  std::vector<std::string> args_;
};

// The limit is 30 s when none is given.
bool wait_exit(Child& child, std::chrono::milliseconds limit = 30s) {
  return pump_until([&] { return child.exited(); }, limit);
}

class SingleInstance : public ::testing::Test {
 protected:
  // Each test gets its own folder, removed in TearDown, so lock and socket files never carry over
  // between tests.
  void SetUp() override {
    char pattern[] = "/tmp/kq-si-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only runtime_dir and connect_retry are set; answer_timeout keeps the default of
  // SingleInstanceOptions.
  SingleInstanceOptions options(std::chrono::milliseconds retry = 1000ms) const {
    SingleInstanceOptions o;
    o.runtime_dir = dir_;
    o.connect_retry = retry;
    return o;
  }
  // These names must match the files the guard itself uses, since tests create them by hand and
  // check that they exist.
  fs::path lock_path() const { return dir_ / (id_ + "-sim.lock"); }
  fs::path socket_path() const { return dir_ / (id_ + "-siw.sock"); }

  // Takes the lock the way another instance would, without a guard.
  Fd hold_lock() const {
    Fd fd(open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // Binds and listens but never accepts, so connections queue. The socket file outlives the
  // descriptor, so callers delete it themselves.
  Fd bind_socket() const {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd.get(), 16), 0);
    return fd;
  }

  fs::path dir_;
  std::string id_ = "com.kestovar.test";
};

TEST_F(SingleInstance, SecondLaunchHandsItsCommandLineToTheFirst) {
  auto first = SingleInstanceGuard::acquire(id_, kq::encode_copy_data("/", {"unused"}), options());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->role(), InstanceRole::first);
  // The socket must exist right after acquire, before any main loop runs, so early launches can
  // connect.
  EXPECT_TRUE(fs::exists(socket_path())) << "listening before the main loop runs";

  std::vector<std::pair<std::uint32_t, std::string>> received;
  ASSERT_TRUE(first->start_listening([&](std::uint32_t dw_data, std::string data) {
    received.emplace_back(dw_data, std::move(data));
    // The sender's elapsed time of at least 300 ms below shows its answer came only after this
    // callback returned.
    std::this_thread::sleep_for(300ms);  // the sender must wait for this to finish
  }));

  // A folder name with a space and a UTF-8 "é" checks that the working folder is passed through
  // unchanged.
  fs::path work = dir_ / "Work dir \xC3\xA9";
  fs::create_directories(work);
  // The empty last argument checks that empty arguments survive the hand-off. The 60 s timeout
  // keeps the 300 ms callback well inside the limit.
  Child second(dir_, id_, {"kestovardesktop://auth-callback?code=abc", ""}, {{"KQ_SI_TIMEOUT_MS", "60000"}}, work);
  ASSERT_TRUE(wait_exit(second));
  Report report = second.report();
  EXPECT_EQ(report.role, "handed_over");
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_GE(report.elapsed_ms, 300) << "answered only after the callback returned";

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, kq::copy_data_handoff_id);
  auto decoded = kq::decode_copy_data(received[0].first, received[0].second);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->working_dir, work.string());
  EXPECT_EQ(decoded->args, second.args());

  // Assigning an error destroys the held guard, which must delete both files so that a new acquire
  // becomes first.
  first = kq::make_error("released");
  EXPECT_FALSE(fs::exists(socket_path())) << "the socket goes with the guard";
  EXPECT_FALSE(fs::exists(lock_path())) << "so does the lock file";
  auto next = SingleInstanceGuard::acquire(id_, {}, options());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), InstanceRole::first);
}

// The first instance never listens, so the launch's connection waits in the backlog. After the 300
// ms answer limit it still reports handed_over with code 0, and the under-5000 ms check shows the
// 10 s default was not used.
TEST_F(SingleInstance, AFirstThatNeverAnswersIsGivenUpOnAfterTheLimit) {
  auto first = SingleInstanceGuard::acquire(id_, {}, options());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role(), InstanceRole::first);  // not listening: connections wait in the queue
  Child second(dir_, id_, {"kestovardesktop://x"}, {{"KQ_SI_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(wait_exit(second));
  Report report = second.report();
  EXPECT_EQ(report.role, "handed_over");
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_GE(report.elapsed_ms, 300);
  EXPECT_LT(report.elapsed_ms, 5000);
}

// Both passes leave no one accepting: with no socket file, or with a bound socket nobody accepts
// from. The launch keeps retrying for the 300 ms window, then runs on its own.
TEST_F(SingleInstance, LockHeldButNobodyListeningRunsStandalone) {
  for (bool stale_socket : {false, true}) {
    Fd lock = hold_lock();
    if (stale_socket) bind_socket();  // the file stays, nobody accepts: refused
    Child launch(dir_, id_, {}, {{"KQ_SI_RETRY_MS", "300"}});
    ASSERT_TRUE(wait_exit(launch));
    Report report = launch.report();
    EXPECT_EQ(report.role, "standalone") << stale_socket;
    EXPECT_GE(report.elapsed_ms, 300) << stale_socket;
    // Releases the lock and deletes the socket so the second pass starts clean.
    lock.reset();
    fs::remove(socket_path());
  }
}

// The holder may have the lock but not yet its socket; the launch keeps trying for a while. This also
// pins the bytes on the wire.
TEST_F(SingleInstance, LateListenerIsReachedWithTheFrame) {
  // The socket appears about 200 ms after the launch starts, well inside its 5000 ms retry window.
  Fd lock = hold_lock();
  Child second(dir_, id_, {"kestovardesktop://late"}, {{"KQ_SI_RETRY_MS", "5000"}});
  std::this_thread::sleep_for(200ms);
  Fd listener = bind_socket();
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  Fd conn(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  // The child's working folder is "/", the Child default, so the expected payload can be rebuilt
  // here.
  std::string expected = kq::encode_copy_data("/", second.args()).data;
  std::string frame(8 + expected.size(), '\0');
  ASSERT_EQ(recv(conn.get(), frame.data(), frame.size(), MSG_WAITALL), static_cast<ssize_t>(frame.size()));
  // The header is four bytes of dwData followed by a four-byte little-endian length. Only the low
  // length byte is set, so this expects a payload shorter than 256 bytes.
  const unsigned char header[8] = {0x07, 0x06, 0, 0, static_cast<unsigned char>(expected.size()), 0, 0, 0};
  EXPECT_EQ(frame.substr(0, 8), std::string(reinterpret_cast<const char*>(header), 8));
  EXPECT_EQ(frame.substr(8), expected);
  // A four-byte little-endian 1 is the answer that lets the launch finish as handed_over.
  const char answer[4] = {1, 0, 0, 0};
  ASSERT_EQ(send(conn.get(), answer, 4, 0), 4);
  ASSERT_TRUE(wait_exit(second));
  Report report = second.report();
  EXPECT_EQ(report.role, "handed_over");
  EXPECT_EQ(report.exit_code, 0);
}

// Twenty-one launches race. KQ_SI_EXPECT 20 lets whichever becomes first quit after receiving the
// other twenty.
TEST_F(SingleInstance, TwentyConcurrentLaunchesHaveOneFirstThatGetsAllTheOthers) {
  constexpr int launches = 21;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < launches; ++i) {
    children.push_back(std::make_unique<Child>(dir_, id_, std::vector<std::string>{"launch-" + std::to_string(i)},
                                               std::map<std::string, std::string>{{"KQ_SI_EXPECT", "20"}}));
  }
  ASSERT_TRUE(pump_until([&] {
    for (auto& c : children) {
      if (!c->exited()) return false;
    }
    return true;
  }, 60s));
  int firsts = 0, handed = 0;
  std::set<std::string> expected, delivered;
  std::string first_arg;
  for (int i = 0; i < launches; ++i) {
    Report r = children[i]->report();
    EXPECT_EQ(r.exit_code, 0) << i;
    std::string arg = "launch-" + std::to_string(i);
    if (r.role == "first") {
      ++firsts;
      first_arg = arg;
      // Each hand-off carries the executable path and "launch-i", so args[1] names the sender. A
      // failed insert means the same launch arrived twice.
      for (const auto& [dw, data] : r.messages) {
        auto decoded = kq::decode_copy_data(dw, data);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->args.size(), 2u);
        EXPECT_TRUE(delivered.insert(decoded->args[1]).second) << "delivered twice: " << decoded->args[1];
      }
    } else {
      EXPECT_EQ(r.role, "handed_over") << i;
      ++handed;
      expected.insert(arg);
    }
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(handed, launches - 1);
  // Every handed-over launch must arrive exactly once at the single first instance.
  EXPECT_EQ(delivered, expected);
}

TEST_F(SingleInstance, KilledFirstIsReplacedAtOnce) {
  Child doomed(dir_, id_, {});
  ASSERT_EQ(doomed.read_line(10s).rfind("role first", 0), 0u);
  // SIGKILL gives the guard no chance to clean up, so the socket file stays behind.
  doomed.kill_now();
  ASSERT_TRUE(fs::exists(socket_path())) << "a killed instance leaves its socket file behind";

  auto start = Clock::now();
  // Even with a 5000 ms retry window, acquire must become first in under a second. The kernel
  // dropped the dead holder's flock, so the stale socket causes no wait.
  auto next = SingleInstanceGuard::acquire(id_, {}, options(5000ms));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->role(), InstanceRole::first);
  EXPECT_LT(Clock::now() - start, 1000ms) << "no waiting for a dead holder";

  int received = 0;
  ASSERT_TRUE(next->start_listening([&](std::uint32_t, std::string) { ++received; }));
  Child second(dir_, id_, {"kestovardesktop://after"});
  ASSERT_TRUE(wait_exit(second));
  EXPECT_EQ(second.report().role, "handed_over");
  EXPECT_EQ(received, 1);
}

// Raw peers of a listening first instance: what gets through, what gets dropped.
TEST_F(SingleInstance, FramesOnTheWire) {
  auto first = SingleInstanceGuard::acquire(id_, {}, options());
  ASSERT_TRUE(first);
  std::vector<std::pair<std::uint32_t, std::string>> received;
  ASSERT_TRUE(first->start_listening([&](std::uint32_t dw, std::string data) { received.emplace_back(dw, data); }));

  // Encodes four little-endian bytes; for example u32(3) gives "\x03\0\0\0".
  auto u32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The peer sends the bytes, closes its write side and reads until the listener closes. Accepted
  // frames must be answered with exactly u32(1), and dropped ones with nothing. Only the three
  // answered cases may reach the callback.
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  } cases[] = {
      {"any dwData is passed on", u32(7) + u32(3) + "abc", true},
      {"empty data", u32(1543) + u32(0), true},
      {"too long", u32(1543) + u32(kq::linux_os::max_handoff_length + 1) + "x", false},
      {"cut short", u32(1543) + u32(10) + "abc", false},
      {"header cut short", u32(1543), false},
      {"one byte over the limit", u32(1543) + u32(kq::linux_os::max_handoff_length + 1) +
                                      std::string(kq::linux_os::max_handoff_length + 1, 'x'), false},
      {"exactly the limit", u32(1543) + u32(kq::linux_os::max_handoff_length) +
                                std::string(kq::linux_os::max_handoff_length, 'x'), true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> done = false;
    std::string answer;
    // The peer runs on its own thread because the listener is served on this thread's main context
    // while pump_until waits.
    std::thread peer([&] {
      {
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path().c_str());
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
          // Ending the write side gives short frames an end of file instead of leaving the
          // listener waiting for more bytes.
          shutdown(fd.get(), SHUT_WR);
          char buf[16];
          ssize_t n;
          while ((n = recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        }
      }
      done = true;
    });
    bool finished = pump_until([&] { return done.load(); }, 15s);
    peer.join();
    ASSERT_TRUE(finished) << c.name;
    EXPECT_EQ(answer, c.answered ? u32(1) : "") << c.name;
  }
  // The three accepted frames arrive in case order; the third is the one exactly at
  // max_handoff_length.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], (std::pair<std::uint32_t, std::string>{7, "abc"}));
  EXPECT_EQ(received[1], (std::pair<std::uint32_t, std::string>{1543, ""}));
  EXPECT_EQ(received[2].second.size(), kq::linux_os::max_handoff_length);
}

// private_runtime_dir must create base/<id>-<uid> with mode 0700. It must refuse loose
// permissions, a symlink, and an id with path parts. single_instance_runtime_dir must take
// XDG_RUNTIME_DIR as it is, refuse a folder others can write to, and fall back to /tmp/<id>-<uid>
// when the variable is unset.
TEST_F(SingleInstance, RuntimeFolder) {
  auto made = kq::linux_os::private_runtime_dir(dir_, "app.id");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir_ / ("app.id-" + std::to_string(getuid())));
  struct stat st {};
  ASSERT_EQ(lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(kq::linux_os::private_runtime_dir(dir_, "app.id")) << "an existing private folder is fine";

  // Widening the existing folder to 0755 must make the same call fail.
  chmod(made->c_str(), 0755);
  EXPECT_FALSE(kq::linux_os::private_runtime_dir(dir_, "app.id")) << "readable by others";
  fs::create_directory(dir_ / "real");
  chmod((dir_ / "real").c_str(), 0700);
  fs::create_directory_symlink(dir_ / "real", dir_ / ("linked-" + std::to_string(getuid())));
  EXPECT_FALSE(kq::linux_os::private_runtime_dir(dir_, "linked")) << "a link could point anywhere";
  EXPECT_FALSE(kq::linux_os::private_runtime_dir(dir_, "../x"));
  EXPECT_FALSE(SingleInstanceGuard::acquire("a/b", {}, options()));

  // The test changes the process environment, so the old value is kept and restored at the end.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(*kq::linux_os::single_instance_runtime_dir("app.id"), dir_);
  fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  EXPECT_FALSE(kq::linux_os::single_instance_runtime_dir("app.id")) << "a runtime folder that others can write to";
  EXPECT_FALSE(SingleInstanceGuard::acquire(id_, {}, {})) << "no guard there";
  unsetenv("XDG_RUNTIME_DIR");
  // Adding the process id makes the fallback folder unique to this run, so it can be removed
  // afterwards.
  std::string id = "com.kestovar.test-" + std::to_string(getpid());
  auto fallback = kq::linux_os::single_instance_runtime_dir(id);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, fs::path("/tmp") / (id + "-" + std::to_string(getuid())));
  fs::remove_all(*fallback);
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

// What another user plants must not be taken for ours. Making another user's files and sockets needs root.
class OtherUser : public SingleInstance {
 protected:
  // chown to another user and setresuid need root, so these tests are skipped otherwise.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    SingleInstance::SetUp();
  }
  static constexpr uid_t nobody = 65534;
};

// The folder has the expected name and mode 0700 but belongs to another user, and must still be
// refused.
TEST_F(OtherUser, APlantedFolderIsRefused) {
  fs::path planted = dir_ / ("app.id-" + std::to_string(getuid()));
  fs::create_directory(planted);
  chmod(planted.c_str(), 0700);
  ASSERT_EQ(chown(planted.c_str(), nobody, nobody), 0);
  EXPECT_FALSE(kq::linux_os::private_runtime_dir(dir_, "app.id"));

  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", planted.c_str(), 1);
  EXPECT_FALSE(kq::linux_os::single_instance_runtime_dir("app.id")) << "a set XDG_RUNTIME_DIR of another user";
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

// Another user's process holds the lock and listens on the socket: it gets no byte, and the launch runs
// as an instance of its own.
TEST_F(OtherUser, ItsListenerGetsNothingAndTheLaunchRunsStandalone) {
  // ready tells the parent the other user's listener is up; report returns whatever bytes that
  // listener received.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child takes the lock and binds the socket while still root, then switches to the other
  // user before listen. It accepts one connection within 5 s and reads until 2 s of silence or end
  // of file.
  if (child == 0) {
    int lock = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    // The peer's user is the one it listens as.
    if (lock < 0 || flock(lock, LOCK_EX) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setresuid(nobody, nobody, nobody) != 0 || listen(fd, 4) != 0) {
      _exit(1);
    }
    (void)!write(ready[1], "r", 1);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
      int conn = accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t n;
      pollfd q{conn, POLLIN, 0};
      while (poll(&q, 1, 2000) == 1 && (n = recv(conn, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    (void)!write(report[1], got.data(), got.size());
    _exit(0);
  }
  close(ready[1]);
  close(report[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the other user's listener is up";

  // The launch carries an argument that must not leak. It has to end standalone without sending a
  // byte.
  auto launch = SingleInstanceGuard::acquire(id_, kq::encode_copy_data("/", {"p", "kestovardesktop://auth-callback?code=SECRET"}),
                                             options());
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch->role(), InstanceRole::standalone);
  int status = 0;
  waitpid(child, &status, 0);
  std::string received;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(received, "");
  close(report[0]);
  close(ready[0]);
}

// The first instance removes its lock file as it ends. A launch that opened the file before that must
// not count the lock it then gets on the removed file: two instances would both be first.
TEST_F(SingleInstance, ALockOnARemovedLockFileCountsForNothing) {
  Fd held = hold_lock();
  // The launch blocks behind the held lock. KQ_SI_EXPECT 1 lets it quit after one message if it
  // becomes first, and the 2000 ms answer limit bounds its wait if it hands over.
  Child waiting(dir_, id_, {"waiting"}, {{"KQ_SI_RETRY_MS", "5000"}, {"KQ_SI_TIMEOUT_MS", "2000"}, {"KQ_SI_EXPECT", "1"}});
  auto opened_the_lock_file = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(waiting.pid()) + "/fd", error)) {
      std::error_code ignored;
      if (fs::read_symlink(entry.path(), ignored) == lock_path()) return true;
    }
    return false;
  };
  // Unlinking happens only after /proc shows the launch holds the old lock file open, so it is
  // bound to lock the removed file.
  ASSERT_TRUE(pump_until(opened_the_lock_file, 10s));
  unlink(lock_path().c_str());  // as an ending first instance does, then its lock goes
  held.reset();

  // This acquire creates a new lock file. Either process may win, but exactly one may be first and
  // the other must hand over to it.
  auto other = SingleInstanceGuard::acquire(id_, kq::encode_copy_data("/", {"p", "other"}), options());
  ASSERT_TRUE(other) << other.error().message;
  int received = 0;
  if (other->role() == InstanceRole::first) {
    ASSERT_TRUE(other->start_listening([&](std::uint32_t, std::string) { ++received; }));
  }
  ASSERT_TRUE(wait_exit(waiting));
  Report report = waiting.report();
  if (other->role() == InstanceRole::first) {
    EXPECT_EQ(report.role, "handed_over");
    EXPECT_EQ(received, 1);
  } else {
    EXPECT_EQ(other->role(), InstanceRole::handed_over);
    EXPECT_EQ(report.role, "first");
    EXPECT_EQ(report.messages.size(), 1u);
  }
}

// With no descriptor left, a waiting sender cannot be accepted; the listener must not wake the loop
// again and again meanwhile, and must serve the sender once descriptors are back.
TEST_F(SingleInstance, RunningOutOfDescriptorsPausesTheListener) {
  auto first = SingleInstanceGuard::acquire(id_, {}, options());
  ASSERT_TRUE(first);
  int received = 0;
  ASSERT_TRUE(first->start_listening([&](std::uint32_t, std::string) { ++received; }));

  Fd sender(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Uses the same header layout as LateListenerIsReachedWithTheFrame, with length 2 and payload
  // "hi".
  const std::string frame = std::string("\x07\x06\0\0\x02\0\0\0", 8) + "hi";
  ASSERT_EQ(send(sender.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // dup returns the lowest free descriptor, for example 10 when 0 to 9 are open; the limit then
  // becomes 18. Closing it leaves descriptors 10 to 17 free, and the filler loop takes them until
  // EMFILE.
  low.rlim_cur = static_cast<rlim_t>(dup(0)) + 8;  // a little above what is open now
  close(static_cast<int>(low.rlim_cur - 8));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.emplace_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // Iterates the context without blocking for one second and sleeps 1 ms when idle. Fewer than 50
  // dispatches shows the listener stopped watching a connection it cannot accept.
  int wake_ups = 0;
  auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    if (g_main_context_iteration(nullptr, FALSE)) {
      ++wake_ups;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_LT(wake_ups, 50) << "the loop kept waking for a peer it could not accept";
  EXPECT_EQ(received, 0);

  // Once the descriptors and the limit are restored, the listener must accept the waiting sender,
  // deliver its message and answer.
  filler.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(pump_until([&] { return received == 1; }, 10s));
  char answer[4];
  // MSG_WAITALL waits for all four answer bytes.
  ASSERT_EQ(recv(sender.get(), answer, sizeof answer, MSG_WAITALL), 4);
}

}  // namespace
