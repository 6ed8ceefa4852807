/*
 * Lets one process per identifier act as the first instance. It takes an exclusive flock on a lock
 * file and listens on a Unix socket beside it; a later process fails to get the lock, connects,
 * sends its handoff as one frame (dw_data as u32 LE, length as u32 LE, then the bytes), and waits
 * for a four-byte answer. After start_listening, the first instance accepts connections on the
 * default main loop and keeps each one in a map with a read watch and a timeout. It hands each
 * complete frame to the handler before answering. The destructor unlinks the socket before it lets
 * go of the lock.
 */
#include "single_instance_linux.h"

#include "file_name.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "core/single_instance_names.h"

namespace kq::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// The value of the answer; senders wait for its four bytes but never compare them.
constexpr std::uint32_t answer_ok = 1;

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Little-endian: 0x01020304 appends the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads four bytes from p, last byte first, which undoes put_u32.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A move-only owner of one descriptor, -1 when empty; a move leaves the source at -1, so only one
// of them ever closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// 0 means the deadline has passed, and callers take it as the moment to give up.
int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so a wait never ends before its deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A path exactly as long as sun_path is refused because no room would be left for the
  // terminating NUL.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Sends the frame and waits for the answer, all before the deadline; what comes back is not looked at.
void send_frame(int fd, const std::string& frame, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = remaining_ms(deadline);
      // A timeout or poll failure gives up silently; the caller goes on just the same.
      if (left == 0 || ::poll(&p, 1, left) <= 0) return;
      continue;
    }
    return;
  }
  // deliver answers only after the handler has returned, so waiting for the four bytes holds the
  // sender until its frame has been handed over, or until the deadline.
  char answer[4];
  std::size_t got = 0;
  while (got < sizeof answer) {
    pollfd p{fd, POLLIN, 0};
    int left = remaining_ms(deadline);
    if (left == 0) return;
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the first instance closed without answering.
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct SingleInstanceGuard::State {
  // The timer starts at accept and data never resets it, so the whole frame must arrive within
  // answer_timeout.
  struct Connection {
    State* owner = nullptr;
    Fd fd;
    std::string buffer;
    guint watch = 0;
    guint timer = 0;
  };

  InstanceRole role = InstanceRole::standalone;
  std::chrono::milliseconds answer_timeout{10000};
  Fd lock;
  Fd listener;
  std::filesystem::path socket_path;
  MessageHandler on_message;
  guint listen_watch = 0;
  std::map<Connection*, std::unique_ptr<Connection>> connections;

  // Connections and the accept watch go first, then the socket is closed and unlinked while the
  // flock is still held, so a process that takes the lock afterwards never has its fresh socket
  // removed.
  ~State() {
    while (!connections.empty()) close_connection(connections.begin()->first);
    if (listen_watch) g_source_remove(listen_watch);
    if (listener) {
      listener.reset();
      ::unlink(socket_path.c_str());  // while the lock is still ours
    }
    lock.reset();
  }

  void close_connection(Connection* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timer) g_source_remove(c->timer);
    connections.erase(c);
  }

  // The listener is non-blocking, so this drains every waiting connection until accept fails.
  static gboolean on_listener_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<State*>(data);
    for (;;) {
      int fd = ::accept4(self->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more waiting; other errors: try again on the next wake-up
      }
      Fd conn(fd);
      // The folder is private already; a peer of another user is still refused.
      ucred cred{};
      socklen_t len = sizeof cred;
      // continue lets conn's destructor close a connection that was refused.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      auto c = std::make_unique<Connection>();
      c->owner = self;
      c->fd = std::move(conn);
      Connection* raw = c.get();
      self->connections.emplace(raw, std::move(c));
      raw->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_connection_ready, raw);
      // A sender that never finishes its frame is dropped, so it cannot pile up connections.
      raw->timer = g_timeout_add(static_cast<guint>(self->answer_timeout.count()), on_connection_timeout, raw);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_connection_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->timer = 0;  // this source ends with the return value
    c->owner->close_connection(c);
    return G_SOURCE_REMOVE;
  }

  // Reads until the socket would block. Once eight header bytes are in, the length is checked: a
  // buffer of 8 + 5 bytes whose length field is 5 is delivered. A length above max_handoff_length
  // closes the connection with no answer, and after a delivery the connection closes too.
  static gboolean on_connection_ready(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    State* self = c->owner;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c->buffer.append(chunk, static_cast<std::size_t>(n));
        if (c->buffer.size() >= 8) {
          std::uint32_t length = get_u32(c->buffer.data() + 4);
          if (length > max_handoff_length) break;
          if (c->buffer.size() >= 8 + static_cast<std::size_t>(length)) {
            self->deliver(c, length);
            break;
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // closed before the frame was complete, or an error
    }
    // Zeroed so that close_connection leaves the dispatching source to end through the return
    // value.
    c->watch = 0;  // this source ends with the return value
    self->close_connection(c);
    return G_SOURCE_REMOVE;
  }

  // The handler runs synchronously on the main loop before the answer is written; any bytes after
  // the frame are ignored.
  void deliver(Connection* c, std::uint32_t length) {
    std::uint32_t dw_data = get_u32(c->buffer.data());
    std::string data = c->buffer.substr(8, length);
    if (on_message) on_message(dw_data, std::move(data));
    std::string answer;
    put_u32(answer, answer_ok);
    // Four bytes into an unread socket's buffer: a short write would only mean the sender has gone.
    [[maybe_unused]] ssize_t n = ::send(c->fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }
};

// Makes base/identifier-uid, for example /tmp/app-1000 for uid 1000, with mode 0700; a folder that
// already exists is accepted only if the checks below pass.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, std::string_view identifier) {
  if (!is_plain_file_name(identifier)) return make_error("invalid identifier for the runtime folder");
  std::filesystem::path dir = base / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text("create " + dir.string(), errno));
  // Whoever made it, it must be ours alone: a folder planted by another user would let them in.
  struct stat st {};
  // lstat does not follow a symlink, so a link planted at this path fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) return make_error(errno_text("inspect " + dir.string(), errno));
  // No bit for group or others may be set.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return make_error("runtime folder " + dir.string() + " is not a private folder of this user");
  }
  return dir;
}

Result<std::filesystem::path> single_instance_runtime_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An absolute XDG_RUNTIME_DIR is used as it is; when the variable is unset or relative, the code
  // falls back to a private folder under /tmp.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime);
  return private_runtime_dir("/tmp", identifier);
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard::~SingleInstanceGuard() = default;

InstanceRole SingleInstanceGuard::role() const { return state_->role; }

// Loops until a role is settled: first if the lock is won, handed_over once a connection starts or
// the listener stays busy past answer_timeout, standalone once connecting keeps failing for
// connect_retry. Each round waits 10 ms.
Result<SingleInstanceGuard> SingleInstanceGuard::acquire(std::string identifier, CopyDataMessage handoff,
                                                         SingleInstanceOptions options) {
  if (!is_plain_file_name(identifier)) return make_error("invalid single-instance identifier");
  std::filesystem::path dir = options.runtime_dir;
  if (dir.empty()) {
    auto found = single_instance_runtime_dir(identifier);
    if (!found) return found.error();
    dir = *found;
  }
  auto names = single_instance_names(identifier);
  std::filesystem::path lock_path = dir / (names.mutex + ".lock");
  std::filesystem::path socket_path = dir / (names.window_title + ".sock");
  sockaddr_un address{};
  if (!make_address(socket_path, address)) return make_error("socket path too long: " + socket_path.string());

  auto state = std::make_unique<State>();
  state->answer_timeout = options.answer_timeout;
  state->socket_path = socket_path;
  // O_NOFOLLOW refuses a symlink in place of the lock file.
  state->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock) return make_error(errno_text("open " + lock_path.string(), errno));

  // Holding the lock makes us the only one allowed to replace the socket file.
  auto try_become_first = [&]() -> Result<bool> {
    if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // EINTR counts as busy, so the next round tries again.
      if (errno == EWOULDBLOCK || errno == EINTR) return false;
      return make_error(errno_text("lock " + lock_path.string(), errno));
    }
    ::unlink(socket_path.c_str());  // left behind by an instance that was killed
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return make_error(errno_text("socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return make_error(errno_text("bind " + socket_path.string(), errno));
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
      int error = errno;
      ::unlink(socket_path.c_str());
      return make_error(errno_text("listen " + socket_path.string(), error));
    }
    state->listener = std::move(listener);
    state->role = InstanceRole::first;
    return true;
  };

  auto start = Clock::now();
  auto retry_until = start + options.connect_retry;
  auto answer_until = start + options.answer_timeout;
  for (;;) {
    auto first = try_become_first();
    if (!first) return first.error();
    if (*first) return SingleInstanceGuard(std::move(state));

    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!conn) return make_error(errno_text("socket", errno));
    int rc = ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    if (rc == 0 || error == EINPROGRESS) {
      std::string frame;
      put_u32(frame, handoff.dw_data);
      put_u32(frame, static_cast<std::uint32_t>(handoff.data.size()));
      frame += handoff.data;
      // Whatever send_frame manages, the role becomes handed_over.
      send_frame(conn.get(), frame, answer_until);
      // The lock was never won here; this only closes the lock file.
      state->lock.reset();
      state->role = InstanceRole::handed_over;
      return SingleInstanceGuard(std::move(state));
    }
    auto now = Clock::now();
    if (error == EAGAIN) {
      // Its queue is full: it is there but busy, which counts against the answer's time.
      if (now >= answer_until) {
        state->lock.reset();
        state->role = InstanceRole::handed_over;
        return SingleInstanceGuard(std::move(state));
      }
    } else if (now >= retry_until) {
      // Refused or missing for the whole grace time: the holder is not serving; go on alone.
      state->lock.reset();
      state->role = InstanceRole::standalone;
      return SingleInstanceGuard(std::move(state));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> SingleInstanceGuard::start_listening(MessageHandler on_message) {
  // Only the first instance has a listener, and the watch may be added only once.
  if (state_->role != InstanceRole::first) return make_error("only the first instance listens");
  if (state_->listen_watch) return make_error("already listening");
  state_->on_message = std::move(on_message);
  // state_.get() stays valid across moves of the guard, because only the unique_ptr moves; ~State
  // removes this watch.
  state_->listen_watch = g_unix_fd_add(state_->listener.get(), G_IO_IN, State::on_listener_ready, state_.get());
  return {};
}

}  // namespace kq::gtk
