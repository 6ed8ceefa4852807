// The program's end of the fetch process (fetch/kestovar_fetch.cpp is the other end): it starts the
// process for one GET, sends it the request and turns the frames that come back into the handlers'
// calls, here, on the caller's thread. The transfer's deadline is kept here, the idle time there.
#include "gtk/http_transport_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/fetch_wire.h"
#include "linux/errno_text.h"
#include "linux/fd.h"

extern char** environ;

namespace kq::gtk {
namespace {

namespace wire = http::fetch_wire;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<http::TransferDeadline>;

// One fetch process at the far end of a socket. It is killed and reaped when its owner goes, however
// the transfer ended, so neither it nor its socket outlives the request.
class FetchProcess {
 public:
  enum class Read { done, expired, ended };

  static Result<FetchProcess> start(const std::filesystem::path& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return make_error(linux_os::errno_text("the fetch process's socket cannot be made", errno));
    }
    FetchProcess process{linux_os::Fd(ends[0])};
    const linux_os::Fd theirs{ends[1]};
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The socket is its standard input and output; of this program's descriptors it keeps standard error.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return make_error("the fetch process " + path + " cannot be started: " + std::strerror(rc));
    process.pid_ = pid;
    return process;
  }

  FetchProcess(FetchProcess&& other) noexcept
      : socket_(std::move(other.socket_)), pid_(std::exchange(other.pid_, -1)) {}
  FetchProcess& operator=(FetchProcess&&) = delete;
  ~FetchProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait(status, 0);
  }

  // Sends all of `data` unless the process goes first; what it said before that is read all the same.
  void send(std::string_view data, const Deadline& deadline) {
    while (!data.empty() && wait_for(POLLOUT, deadline)) {
      ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;
      }
    }
  }

  // Fills `out` from the socket. Past the deadline it stops, however fast the bytes come.
  Read receive(char* out, std::size_t size, const Deadline& deadline) {
    while (size > 0) {
      if (expired(deadline)) return Read::expired;
      ssize_t n = ::recv(socket_.get(), out, size, MSG_DONTWAIT);
      if (n > 0) {
        out += n;
        size -= static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return Read::ended;
      } else if (errno != EINTR && !wait_for(POLLIN, deadline)) {
        return expired(deadline) ? Read::expired : Read::ended;
      }
    }
    return Read::done;
  }

  // How the process ended, once its end of the socket closed: it is given a moment to exit by itself,
  // then killed.
  std::string end_text() {
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 100 && (reaped = wait(status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped == 0) {
      ::kill(pid_, SIGKILL);
      reaped = wait(status, 0);
    }
    pid_ = -1;
    if (reaped > 0 && WIFEXITED(status)) return "the fetch process ended with status " + std::to_string(WEXITSTATUS(status));
    if (reaped > 0 && WIFSIGNALED(status)) return "the fetch process was killed by signal " + std::to_string(WTERMSIG(status));
    return "the fetch process ended";
  }

 private:
  explicit FetchProcess(linux_os::Fd socket) : socket_(std::move(socket)) {}

  static bool expired(const Deadline& deadline) { return deadline && Clock::now() >= deadline->at; }

  // False past the deadline, or when the socket failed.
  bool wait_for(short events, const Deadline& deadline) {
    for (;;) {
      int wait = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->at - Clock::now()).count();
        if (left <= 0) return false;
        wait = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
      }
      pollfd p{socket_.get(), events, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready > 0) return (p.revents & POLLNVAL) == 0;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  pid_t wait(int& status, int flags) {
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, flags);
    } while (reaped < 0 && errno == EINTR);
    return reaped;
  }

  linux_os::Fd socket_;
  pid_t pid_ = -1;
};

class ProcessTransport final : public http::Transport {
 public:
  explicit ProcessTransport(std::filesystem::path program) : program_(std::move(program)) {}

  Result<http::ResponseHead> send(const std::string& url, const http::Headers& headers,
                                  const http::ClientOptions& options, const http::TransportHandlers& handlers) override {
    const std::string before_head = "error sending request for url (" + url + "): ";
    const std::string in_body = "error reading response body: ";
    const std::string request = wire::encode_request(
        {url, headers, options.accept_invalid_certs, options.accept_invalid_hostnames, options.limits.idle_timeout});
    if (request.size() > wire::max_payload) {
      return make_error(before_head + "the request is longer than " + std::to_string(wire::max_payload) + " bytes");
    }
    const auto ask_deadline = [&]() -> Deadline { return handlers.deadline ? handlers.deadline() : std::nullopt; };
    Deadline deadline = ask_deadline();
    auto started = FetchProcess::start(program_);
    if (!started) return make_error(before_head + started.error().message);
    FetchProcess& process = *started;
    process.send(wire::frame_header(wire::Kind::request, request.size()) + request, deadline);

    std::optional<http::ResponseHead> head;
    std::string frame(wire::frame_header_length, '\0');
    std::string payload;
    for (;;) {
      const std::string& prefix = head ? in_body : before_head;
      auto read = process.receive(frame.data(), frame.size(), deadline);
      const auto header = read == FetchProcess::Read::done ? wire::parse_frame_header(frame) : std::nullopt;
      if (header) {
        payload.resize(header->length);
        read = process.receive(payload.data(), payload.size(), deadline);
      }
      if (read == FetchProcess::Read::expired) return make_error(prefix + http::deadline_text(*deadline));
      if (read == FetchProcess::Read::ended) return make_error(prefix + process.end_text());
      const std::string broken = prefix + "the fetch process sent a broken answer";
      if (!header) return make_error(broken);
      switch (header->kind) {
        case wire::Kind::head: {
          auto decoded = head ? std::nullopt : wire::decode_head(payload);
          if (!decoded) return make_error(broken);
          head = std::move(*decoded);
          if (handlers.on_head(*head) == http::BodyAction::stop) return std::move(*head);
          break;
        }
        case wire::Kind::chunk:
          if (!head) return make_error(broken);
          if (auto refused = handlers.on_chunk(std::span<const char>(payload.data(), payload.size()))) {
            return make_error(in_body + *refused);
          }
          break;
        case wire::Kind::end:
          if (!head) return make_error(broken);
          return std::move(*head);
        case wire::Kind::error: return make_error(payload);
        case wire::Kind::request: return make_error(broken);
      }
      deadline = ask_deadline();  // the head and each chunk may move it
    }
  }

 private:
  std::filesystem::path program_;
};

}  // namespace

std::shared_ptr<http::Transport> make_process_transport(std::filesystem::path fetch_program) {
  return std::make_shared<ProcessTransport>(std::move(fetch_program));
}

}  // namespace kq::gtk
