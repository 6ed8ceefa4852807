#include "local_socket.h"

#include <glib-unix.h>

#include <cerrno>

namespace kq::linux_os {

PeerAcceptor::PeerAcceptor(int listen_fd, OnPeer on_peer) : listen_fd_(listen_fd), on_peer_(std::move(on_peer)) {
  watch();
}

PeerAcceptor::~PeerAcceptor() {
  if (watch_) g_source_remove(watch_);
  if (pause_) g_source_remove(pause_);
}

void PeerAcceptor::watch() { watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &PeerAcceptor::on_ready, this); }

gboolean PeerAcceptor::on_ready(gint fd, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<PeerAcceptor*>(self_ptr);
  for (;;) {
    int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer >= 0) {
      Fd connection(peer);
      if (peer_is_this_user(peer)) self->on_peer_(std::move(connection));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;  // nobody else waiting
    // Out of descriptors (or memory): the waiting peer keeps the socket readable, so watching on would
    // wake the loop at once, forever.
    self->watch_ = 0;
    self->pause_ = g_timeout_add(static_cast<guint>(pause_when_out_of_descriptors.count()), &PeerAcceptor::on_pause_over,
                                 self);
    return G_SOURCE_REMOVE;
  }
}

gboolean PeerAcceptor::on_pause_over(gpointer self_ptr) {
  auto* self = static_cast<PeerAcceptor*>(self_ptr);
  self->pause_ = 0;
  self->watch();
  return G_SOURCE_REMOVE;
}

}  // namespace kq::linux_os
