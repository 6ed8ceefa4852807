#include "single_instance_linux.h"

#include "errno_text.h"
#include "file_name.h"
#include "local_socket.h"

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

namespace kq::linux_os {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t answer_ok = 1;


void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so a wait never ends before its deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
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
      if (left == 0 || ::poll(&p, 1, left) <= 0) return;
      continue;
    }
    return;
  }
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
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct SingleInstanceGuard::State {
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
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  MessageHandler on_message;
  std::unique_ptr<PeerAcceptor> acceptor;
  std::map<Connection*, std::unique_ptr<Connection>> connections;

  ~State() {
    while (!connections.empty()) close_connection(connections.begin()->first);
    acceptor.reset();
    if (listener) {
      listener.reset();
      // Both files go while the lock is still ours; a launch that opened the lock file before it went
      // finds it gone once it gets the lock, and starts over with a new one.
      ::unlink(socket_path.c_str());
      ::unlink(lock_path.c_str());
    }
    lock.reset();
  }

  void close_connection(Connection* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timer) g_source_remove(c->timer);
    connections.erase(c);
  }

  void on_peer(Fd peer) {
    auto c = std::make_unique<Connection>();
    c->owner = this;
    int fd = peer.get();
    c->fd = std::move(peer);
    Connection* raw = c.get();
    connections.emplace(raw, std::move(c));
    raw->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_connection_ready, raw);
    // A sender that never finishes its frame is dropped, so it cannot pile up connections.
    raw->timer = g_timeout_add(static_cast<guint>(answer_timeout.count()), on_connection_timeout, raw);
  }

  static gboolean on_connection_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->timer = 0;  // this source ends with the return value
    c->owner->close_connection(c);
    return G_SOURCE_REMOVE;
  }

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
    c->watch = 0;  // this source ends with the return value
    self->close_connection(c);
    return G_SOURCE_REMOVE;
  }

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

namespace {

// Whoever made it, it must be ours alone: a folder that another user made or can write to would let
// them plant the socket that a later launch hands its link to.
Result<std::filesystem::path> checked_private_folder(std::filesystem::path dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(errno_text("inspect " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return make_error("runtime folder " + dir.string() + " is not a private folder of this user");
  }
  return dir;
}

}  // namespace

Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, std::string_view identifier) {
  if (!is_plain_file_name(identifier)) return make_error("invalid identifier for the runtime folder");
  std::filesystem::path dir = base / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text("create " + dir.string(), errno));
  return checked_private_folder(std::move(dir));
}

Result<std::filesystem::path> single_instance_runtime_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return checked_private_folder(runtime);
  return private_runtime_dir(g_get_tmp_dir(), identifier);
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard::~SingleInstanceGuard() = default;

InstanceRole SingleInstanceGuard::role() const { return state_->role; }

Result<SingleInstanceGuard> SingleInstanceGuard::acquire(std::string identifier, CopyDataMessage handoff,
                                                         SingleInstanceOptions options) {
  if (!is_plain_file_name(identifier)) return make_error("invalid single-instance identifier");
  std::filesystem::path dir = options.runtime_dir;
  if (dir.empty()) {
    KQ_TRY_ASSIGN(found, single_instance_runtime_dir(identifier));
    dir = found;
  }
  auto names = single_instance_names(identifier);
  std::filesystem::path lock_path = dir / (names.mutex + ".lock");
  std::filesystem::path socket_path = dir / (names.window_title + ".sock");
  sockaddr_un address{};
  if (!make_address(socket_path, address)) return make_error("socket path too long: " + socket_path.string());

  auto state = std::make_unique<State>();
  state->answer_timeout = options.answer_timeout;
  state->lock_path = lock_path;
  state->socket_path = socket_path;
  auto open_lock = [&]() -> Result<void> {
    state->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!state->lock) return make_error(errno_text("open " + lock_path.string(), errno));
    return {};
  };
  if (auto opened = open_lock(); !opened) return opened.error();

  // Holding the lock makes us the only one allowed to replace the socket file.
  auto try_become_first = [&]() -> Result<bool> {
    if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return false;
      return make_error(errno_text("lock " + lock_path.string(), errno));
    }
    // The first instance removes the lock file when it ends: a lock on a file no longer at the path
    // is nobody's lock, so start over with the file that is there now.
    struct stat held {}, named {};
    if (::fstat(state->lock.get(), &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      if (auto opened = open_lock(); !opened) return opened.error();
      return false;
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
    KQ_TRY_ASSIGN(first, try_become_first());
    if (first) return SingleInstanceGuard(std::move(state));

    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!conn) return make_error(errno_text("socket", errno));
    int rc = ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    if (rc == 0 && !peer_is_this_user(conn.get())) {
      // Someone else's socket: it gets nothing, and this launch goes on as an instance of its own.
      state->lock.reset();
      state->role = InstanceRole::standalone;
      return SingleInstanceGuard(std::move(state));
    }
    if (rc == 0) {
      std::string frame;
      put_u32(frame, handoff.dw_data);
      put_u32(frame, static_cast<std::uint32_t>(handoff.data.size()));
      frame += handoff.data;
      send_frame(conn.get(), frame, answer_until);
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
  if (state_->role != InstanceRole::first) return make_error("only the first instance listens");
  if (state_->acceptor) return make_error("already listening");
  state_->on_message = std::move(on_message);
  state_->acceptor = std::make_unique<PeerAcceptor>(state_->listener.get(),
                                                    [state = state_.get()](Fd peer) { state->on_peer(std::move(peer)); });
  return {};
}

}  // namespace kq::linux_os
