// Unix-socket pieces shared by the single-instance guard, the navigation questions and the web-process
// extension: the peer's user, and accepting peers on the main loop.
#pragma once

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "linux/fd.h"

namespace kq::linux_os {

// Whether the process at the other end of a connected Unix socket runs as this user (for a listening
// peer: as it was when it started listening).
inline bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == ::getuid();
}

// Accepts the peers of a listening socket from the default main context, as non-blocking descriptors;
// peers of other users are closed at once. When accepting fails (out of descriptors), it pauses for a
// while instead of waking the loop again at once.
class PeerAcceptor {
 public:
  using OnPeer = std::function<void(Fd peer)>;
  static constexpr std::chrono::milliseconds pause_when_out_of_descriptors{200};

  PeerAcceptor(int listen_fd, OnPeer on_peer);
  ~PeerAcceptor();
  PeerAcceptor(const PeerAcceptor&) = delete;
  PeerAcceptor& operator=(const PeerAcceptor&) = delete;

 private:
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_pause_over(gpointer self);
  void watch();

  int listen_fd_;
  OnPeer on_peer_;
  guint watch_ = 0;
  guint pause_ = 0;
};

}  // namespace kq::linux_os
