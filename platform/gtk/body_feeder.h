// Answers' bodies for the web view's loader, handed over a bounded piece at a time.
//
// The loader reads a body in pieces of 8 KiB, each read answered on the main loop, and sends each piece to
// the page's process as a message of its own; a message of more than 4 KiB goes through a shared-memory
// file made, mapped and unmapped for it alone, which costs both processes far more than the copy. A memory
// stream also answers every waiting read of every open body in the same turn of the main loop, so a page
// that fetches hundreds of large files has the main loop carry a piece of each at once. A feeder's
// streams hand over pieces that fit in a message, and wait in one queue, oldest read first; the feeder
// answers a few of them per turn of the main loop, at a priority below input and redraw.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "gtk/gobject_ptr.h"

namespace kq::gtk {

class BodyFeeder : public std::enable_shared_from_this<BodyFeeder> {
 public:
  struct Settings {
    std::size_t reads_per_turn = 16;  // reads answered per dispatch of the feeder's source
    std::size_t max_piece = 4096 - 128;  // bytes per read at most: room for the message's own fields
    int priority = G_PRIORITY_DEFAULT_IDLE;
  };

  // The feeder answers on this context (the default one when null); its streams are read on it.
  static std::shared_ptr<BodyFeeder> create(GMainContext* context, Settings settings);
  ~BodyFeeder();
  BodyFeeder(const BodyFeeder&) = delete;
  BodyFeeder& operator=(const BodyFeeder&) = delete;

  // A stream over the bytes, which stay where they are until the stream is closed or gone.
  GObjectPtr<GInputStream> stream(std::shared_ptr<const std::string> body);

  // Reads waiting for their turn.
  std::size_t waiting() const { return waiting_; }

  // For the streams: a read to answer in turn, and one that was cancelled before its turn came.
  void enqueue(GInputStream* stream, std::uint64_t read);
  void withdraw() { --waiting_; }

 private:
  struct Queued {
    GObjectPtr<GInputStream> stream;
    std::uint64_t read;  // which of the stream's reads; one that was cancelled meanwhile is passed over
  };

  BodyFeeder(GMainContext* context, Settings settings);
  static gboolean on_turn(gpointer self);
  void turn();

  GMainContext* context_;
  Settings settings_;
  std::deque<Queued> queue_;
  std::size_t waiting_ = 0;
  GOwned<GSource, g_source_unref> source_;  // attached while the queue holds anything
};

}  // namespace kq::gtk
