// The navigation questions between the web process and the program, on real sockets and the default
// main context.
#include "gtk/navigation_questions.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux/local_socket.h"
#include "gtk/navigation_ipc.h"
#include "main_context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kq::linux_os::Fd;
using kq::gtk::NavigationQuestions;
using kq::testing::pump_until;
namespace ipc = kq::gtk::navigation_ipc;

// Opens a nonblocking stream socket and connects it to the listener's abstract address.
// abstract_address fills in the address and returns the length to pass to connect. A failed
// connect only records a test failure, and the socket is returned anyway.
Fd connect_to(const std::string& name) {
  sockaddr_un address{};
  socklen_t length = ipc::abstract_address(name, address);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  return fd;
}

// What has come back on the socket so far; "closed" once the other end has closed it.
std::string received(int fd, bool& closed) {
  std::string bytes;
  char chunk[64];
  // Drains whatever is ready now. A return of 0 means the peer closed, so closed is set. A
  // negative return, such as EAGAIN on the nonblocking socket, ends the drain with what was read
  // so far.
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) != 0;) {
    if (n < 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  closed = true;
  return bytes;
}

// Plays the program's side. The listening NavigationQuestions passes each question to the
// callback, which logs "page url" and allows only URLs under one https prefix.
struct Program {
  std::vector<std::string> asked;
  std::unique_ptr<NavigationQuestions> questions;

  explicit Program(std::chrono::milliseconds stall_limit = NavigationQuestions::default_stall_limit) {
    auto listening = NavigationQuestions::listen(
        "com.kestovar.test",
        [this](std::uint64_t page_id, const std::string& url) {
          asked.push_back(std::to_string(page_id) + " " + url);
          return url.starts_with("https://kestovar.example/");
        },
        stall_limit);
    EXPECT_TRUE(listening) << listening.error().message;
    questions = std::move(listening).value();
  }
};

TEST(NavigationQuestions, EachQuestionIsAnsweredInOrderHoweverItArrives) {
  Program program;
  // The socket name must start with the given identifier, "-navigation-", this process's id and a
  // dash. rfind with position 0 returning 0 is a prefix test.
  EXPECT_EQ(program.questions->name().rfind("com.kestovar.test-navigation-" + std::to_string(getpid()) + "-", 0), 0u);
  Fd web = connect_to(program.questions->name());
  // Two whole frames go in one send, and the third goes as its first 5 bytes and then the rest.
  // The answers must still come one per question, in order.
  const std::string both = ipc::question_frame(7, "https://kestovar.example/a") + ipc::question_frame(7, "mailto:x@y.z");
  const std::string split = ipc::question_frame(9, "https://kestovar.example/b");
  ASSERT_EQ(send(web.get(), both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  ASSERT_EQ(send(web.get(), split.data(), 5, 0), 5);
  std::string answers;
  bool closed = false;
  // Only the two whole questions can be answered before the split frame is completed. Waiting for
  // exactly 2 bytes shows that a partial frame is held rather than answered.
  ASSERT_TRUE(pump_until([&] { return (answers += received(web.get(), closed)).size() == 2; }));
  ASSERT_EQ(send(web.get(), split.data() + 5, split.size() - 5, 0), static_cast<ssize_t>(split.size() - 5));
  ASSERT_TRUE(pump_until([&] { return (answers += received(web.get(), closed)).size() == 3; }));
  // There is one byte per answer: 1 for each of the two allowed URLs, and 0 for the mailto URL
  // that the callback refuses.
  EXPECT_EQ(answers, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(program.asked, (std::vector<std::string>{"7 https://kestovar.example/a", "7 mailto:x@y.z",
                                                     "9 https://kestovar.example/b"}));
  EXPECT_FALSE(closed);
}

TEST(NavigationQuestions, APeerThatStopsHalfWayHoldsUpNoOtherAndIsClosed) {
  // The limit here is 300 ms. A peer that sends one byte and stops must not delay the second
  // peer's answer, and it must itself be closed.
  Program program(300ms);
  Fd stalled = connect_to(program.questions->name());
  ASSERT_EQ(send(stalled.get(), "\x01", 1, 0), 1);
  Fd web = connect_to(program.questions->name());
  const std::string question = ipc::question_frame(1, "https://kestovar.example/");
  ASSERT_EQ(send(web.get(), question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
  bool web_closed = false, stalled_closed = false;
  std::string answer;
  ASSERT_TRUE(pump_until([&] { return !(answer += received(web.get(), web_closed)).empty(); }));
  EXPECT_EQ(answer, "\x01");
  // received returns empty and sets stalled_closed once the program has closed the stalled socket.
  ASSERT_TRUE(pump_until([&] { return received(stalled.get(), stalled_closed).empty() && stalled_closed; }));
  EXPECT_FALSE(web_closed) << "an idle peer between questions stays";
}

TEST(NavigationQuestions, APeerDrippingAQuestionIsClosedAtTheLimitCountedFromItsFirstByte) {
  Program program(200ms);
  Fd web = connect_to(program.questions->name());
  const std::string question = ipc::question_frame(1, "https://kestovar.example/slowly");
  bool closed = false;
  std::size_t sent = 0;
  const auto start = Clock::now();
  // One byte every 100 ms: each byte comes well within the limit, the question never does.
  while (!closed && sent < question.size() && Clock::now() - start < 3s) {
    if (send(web.get(), question.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    // The comma expression drains the socket and then yields closed, so each pump lasts up to 100
    // ms or until the close.
    pump_until([&] { return received(web.get(), closed), closed; }, 100ms);
  }
  EXPECT_TRUE(closed);
  // With 200 ms counted from the first byte and one byte per 100 ms, the close comes after roughly
  // two or three bytes. The bound of 5 leaves room for scheduling delays.
  EXPECT_LE(sent, 5u) << "closed after " << sent << " bytes";
  EXPECT_TRUE(program.asked.empty());
}

TEST(NavigationQuestions, AnOverlongQuestionClosesThePeerUnanswered) {
  Program program;
  Fd web = connect_to(program.questions->name());
  // This is a bare header, all zero except the 4-byte little-endian URL length at offset 8, which
  // is set one past max_url_length. The program must close the socket without asking or answering.
  std::string header(ipc::header_length, '\0');
  ipc::put_le(reinterpret_cast<unsigned char*>(header.data()) + 8, ipc::max_url_length + 1, 4);
  ASSERT_EQ(send(web.get(), header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  bool closed = false;
  std::string answer;
  ASSERT_TRUE(pump_until([&] {
    answer += received(web.get(), closed);
    return closed;
  }));
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(program.asked.empty());
}

TEST(NavigationQuestions, AnotherUsersPeerIsRefused) {
  // Switching the child to another user id needs root; without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Program program;
  int outcome = -1;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's exit code carries the outcome: 2 or 3 mean setup failed, 1 means an answer byte
    // came back, and 0 means the socket was closed or reset unanswered.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    sockaddr_un address{};
    socklen_t length = ipc::abstract_address(program.questions->name(), address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
    std::string question = ipc::question_frame(1, "https://outside.example/");
    (void)!send(fd, question.data(), question.size(), MSG_NOSIGNAL);
    char answer;
    _exit(recv(fd, &answer, 1, 0) == 1 ? 1 : 0);  // closed (or reset) without an answer
  }
  // The parent polls waitpid without blocking while pumping the main context, so the program can
  // refuse the child's connection in the meantime.
  ASSERT_TRUE(pump_until([&] {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) return false;
    outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    return true;
  }));
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(program.asked.empty());
}

TEST(NavigationAsk, TheWebProcessWaitsABoundedTimeAndNoAnswerIsNone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Fd web(pair[0]), program(pair[1]);
  auto start = Clock::now();
  // Nothing answers on the other end, so ask must give up after the 200 ms timeout and return
  // nullopt.
  EXPECT_EQ(ipc::ask(web.get(), 3, "https://kestovar.example/", 200ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 200ms);

  // The first, timed-out question stays in the stream ahead of the second. The thread therefore
  // answers only after parsing two complete frames, and its single byte answers the second ask.
  std::thread answering([&] {
    pollfd p{program.get(), POLLIN, 0};
    std::string asked;
    char chunk[256];
    while (poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(program.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      asked.append(chunk, static_cast<std::size_t>(n));
      ipc::Question question;
      std::size_t used = 0;
      // The first, unanswered question is still there; answer the second.
      std::string_view rest(asked);
      if (ipc::read_question(rest, question, used) != ipc::FrameState::complete) continue;
      // used still holds the first frame's length here, so the substring starts at the second
      // frame.
      if (ipc::read_question(rest.substr(used), question, used) != ipc::FrameState::complete) continue;
      (void)!send(program.get(), "\x01", 1, 0);
      break;
    }
  });
  EXPECT_EQ(ipc::ask(web.get(), 3, "https://kestovar.example/desktop/", 5s), std::optional<bool>(true));
  answering.join();
}

TEST(NavigationAsk, QuestionFrames) {
  const std::string frame = ipc::question_frame(0x0102030405060708ULL, "https://a.example/");
  ipc::Question question;
  std::size_t used = 0;
  // The first 8 bytes are the page id in little-endian order, and the next 4 are the URL length,
  // 18, also little-endian.
  EXPECT_EQ(frame.substr(0, 12), std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x12\x00\x00\x00", 12));
  // Fewer than 12 header bytes, or a URL one byte short, are both incomplete.
  EXPECT_EQ(ipc::read_question(std::string_view(frame).substr(0, 11), question, used), ipc::FrameState::incomplete);
  EXPECT_EQ(ipc::read_question(std::string_view(frame).substr(0, frame.size() - 1), question, used),
            ipc::FrameState::incomplete);
  // Bytes after a complete frame are left unread, so used equals the frame's own size.
  EXPECT_EQ(ipc::read_question(frame + "next", question, used), ipc::FrameState::complete);
  EXPECT_EQ(used, frame.size());
  EXPECT_EQ(question.page_id, 0x0102030405060708ULL);
  EXPECT_EQ(question.url, "https://a.example/");
  std::string overlong(12, '\0');
  ipc::put_le(reinterpret_cast<unsigned char*>(overlong.data()) + 8, ipc::max_url_length + 1, 4);
  // A length over max_url_length is invalid as soon as the 12-byte header is read, with no URL
  // bytes needed.
  EXPECT_EQ(ipc::read_question(overlong, question, used), ipc::FrameState::invalid);
  // An overlong URL gives nullopt even when the socket is -1.
  EXPECT_EQ(ipc::ask(-1, 1, std::string(ipc::max_url_length + 1, 'x'), 1s), std::nullopt);
}

}  // namespace
