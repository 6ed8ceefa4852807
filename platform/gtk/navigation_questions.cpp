/*
 * Listens for the web processes' navigation questions on an abstract Unix socket whose name joins
 * the program's name, the process id and 32 random hex digits. The acceptor hands each accepted
 * connection to on_peer, which keeps a Peer in a map keyed by its own address and watches its
 * descriptor on the default main loop. Each wake-up reads one chunk, answers every complete
 * question with one byte from the judge, and keeps the unfinished rest; a stall timer runs while
 * any bytes stay buffered. State owns every peer, and each GLib source that points at one is
 * removed before that peer is freed.
 */
#include "navigation_questions.h"

#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "linux/errno_text.h"
#include "linux/local_socket.h"
#include "gtk/navigation_ipc.h"

namespace kq::gtk {

using linux_os::Fd;
using linux_os::PeerAcceptor;

namespace {

// Writes each random byte as two lowercase hex digits, high half first: the byte 0xa7 becomes
// "a7", so 16 bytes give 32 characters. More than 32 bytes, or fewer bytes than asked from
// getrandom, is an error.
Result<std::string> random_hex(std::size_t bytes) {
  unsigned char random[32];
  if (bytes > sizeof random || ::getrandom(random, bytes, 0) != static_cast<ssize_t>(bytes)) {
    return make_error(linux_os::errno_text("no random bytes", errno));
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    text += digits[random[i] >> 4];
    text += digits[random[i] & 15];
  }
  return text;
}

}  // namespace

struct NavigationQuestions::State {
  // One accepted connection; watch and stall are GLib source ids, 0 when that source is not
  // running.
  struct Peer {
    State* owner = nullptr;
    Fd fd;
    std::string received;  // the question begun so far
    guint watch = 0;
    guint stall = 0;
  };

  std::string name;
  Judge judge;
  std::chrono::milliseconds stall_limit{};
  Fd listener;
  std::unique_ptr<PeerAcceptor> acceptor;
  // Keyed by the raw pointer that the callbacks get, so a callback can erase its own peer; erasing
  // frees the Peer, and its Fd closes the socket.
  std::map<Peer*, std::unique_ptr<Peer>> peers;

  ~State() {
    // The acceptor goes first so that no new peer can be added while the loop empties the map.
    acceptor.reset();
    while (!peers.empty()) close_peer(peers.begin()->first);
  }

  // Both sources are removed before the erase; after this returns the pointer is dangling, so no
  // caller may touch the peer again.
  void close_peer(Peer* peer) {
    if (peer->watch) g_source_remove(peer->watch);
    if (peer->stall) g_source_remove(peer->stall);
    peers.erase(peer);
  }

  void on_peer(Fd fd) {
    auto peer = std::make_unique<Peer>();
    peer->owner = this;
    int raw_fd = fd.get();
    peer->fd = std::move(fd);
    Peer* raw = peer.get();
    peers.emplace(raw, std::move(peer));
    // Passing raw as callback data holds because the map keeps the Peer alive until close_peer
    // removes this very watch.
    raw->watch = g_unix_fd_add(raw_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &State::on_readable, raw);
  }

  // One read per wake-up, so that a peer that never stops sending cannot keep the loop to itself.
  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    State* self = peer->owner;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // Zero bytes is the peer's orderly close.
    if (n <= 0) return self->drop(peer);  // gone, or failed
    peer->received.append(chunk, static_cast<std::size_t>(n));
    if (!self->answer_complete_questions(*peer)) return self->drop(peer);
    self->watch_for_stall(*peer);
    return G_SOURCE_CONTINUE;
  }

  gboolean drop(Peer* peer) {
    // Zeroed so that close_peer does not remove the source that is being dispatched right now;
    // returning G_SOURCE_REMOVE ends it instead.
    peer->watch = 0;  // this source ends with the return value
    close_peer(peer);
    return G_SOURCE_REMOVE;
  }

  // False when the peer must go: a question too long, or answers it does not read.
  bool answer_complete_questions(Peer& peer) {
    // Counts the bytes of the frames answered: two frames of 12 + 20 bytes and 5 bytes of a third
    // give 64, and the erase below leaves those 5 bytes.
    std::size_t offset = 0;
    for (;;) {
      navigation_ipc::Question question;
      std::size_t used = 0;
      auto state = navigation_ipc::read_question(std::string_view(peer.received).substr(offset), question, used);
      if (state == navigation_ipc::FrameState::invalid) return false;
      if (state == navigation_ipc::FrameState::incomplete) break;
      offset += used;
      // The judge runs here on the main loop, once per question, in the order the questions
      // arrived.
      unsigned char answer = judge(question.page_id, question.url) ? 1 : 0;
      // A send that does not write its single byte drops the peer.
      if (::send(peer.fd.get(), &answer, 1, MSG_NOSIGNAL) != 1) return false;
    }
    peer.received.erase(0, offset);
    return true;
  }

  // A question begun must be finished within the limit, counted from when it began.
  void watch_for_stall(Peer& peer) {
    // An empty buffer means a question boundary, so the timer stops; while bytes remain, a running
    // timer is not restarted, so later chunks never extend the limit.
    if (peer.received.empty()) {
      if (peer.stall) g_source_remove(peer.stall);
      peer.stall = 0;
    } else if (!peer.stall) {
      // &peer stays valid until close_peer, which removes this timer.
      peer.stall = g_timeout_add(static_cast<guint>(stall_limit.count()), &State::on_stalled, &peer);
    }
  }

  static gboolean on_stalled(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->stall = 0;  // this source ends with the return value
    peer->owner->close_peer(peer);
    return G_SOURCE_REMOVE;
  }
};

// Makes up to four names; only EADDRINUSE moves on to another random name, and every other failure
// returns at once.
Result<std::unique_ptr<NavigationQuestions>> NavigationQuestions::listen(std::string_view program_name, Judge judge,
                                                                         std::chrono::milliseconds stall_limit) {
  auto state = std::make_unique<State>();
  state->judge = std::move(judge);
  state->stall_limit = stall_limit;
  // Another process may hold a name already; a new random part makes another one.
  for (int attempt = 0; attempt < 4 && !state->listener; ++attempt) {
    KQ_TRY_ASSIGN(random, random_hex(16));
    std::string name = std::string(program_name) + "-navigation-" + std::to_string(::getpid()) + "-" + random;
    sockaddr_un address{};
    socklen_t length = navigation_ipc::abstract_address(name, address);
    // The random part always has 32 digits, so another attempt could not make the name any
    // shorter.
    if (length == 0) return make_error("the navigation socket's name is too long");
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return make_error(linux_os::errno_text("cannot listen for the web view", errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      if (errno == EADDRINUSE) continue;
      return make_error(linux_os::errno_text("cannot listen for the web view", errno));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return make_error(linux_os::errno_text("cannot listen for the web view", errno));
    }
    state->name = std::move(name);
    state->listener = std::move(fd);
  }
  if (!state->listener) return make_error("cannot listen for the web view: every name tried was taken");
  State* raw = state.get();
  // Capturing raw holds because ~State destroys the acceptor before any peer or other member.
  state->acceptor = std::make_unique<PeerAcceptor>(state->listener.get(), [raw](Fd peer) { raw->on_peer(std::move(peer)); });
  // new is used because the constructor is private.
  return std::unique_ptr<NavigationQuestions>(new NavigationQuestions(std::move(state)));
}

NavigationQuestions::NavigationQuestions(std::unique_ptr<State> state) : state_(std::move(state)) {}
NavigationQuestions::~NavigationQuestions() = default;

const std::string& NavigationQuestions::name() const { return state_->name; }

}  // namespace kq::gtk
