#include "gtk/body_feeder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kq::gtk {

namespace {

struct BodyState {
  std::shared_ptr<BodyFeeder> feeder;
  std::shared_ptr<const std::string> body;  // null once closed
  std::size_t max_piece;
  std::size_t offset = 0;
  std::uint64_t reads = 0;  // the latest read's number
  // The read waiting for its turn, if any.
  GTask* task = nullptr;
  void* buffer = nullptr;
  std::size_t count = 0;
  GOwned<GSource, g_source_unref> cancel_watch{};

  std::size_t copy_out(void* to, std::size_t asked) {
    std::size_t n = std::min({asked, max_piece, body->size() - offset});
    std::memcpy(to, body->data() + offset, n);
    offset += n;
    return n;
  }

  // The waiting read, handed to the caller to answer; its cancel watch goes.
  GTask* take_task() {
    if (cancel_watch) {
      g_source_destroy(cancel_watch.get());
      cancel_watch.reset();
    }
    return std::exchange(task, nullptr);
  }
};

struct KqBodyStream {
  GInputStream parent;
  BodyState* state;
};

struct KqBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KqBodyStream, kq_body_stream, G_TYPE_INPUT_STREAM)

BodyState& state_of(gpointer stream) { return *reinterpret_cast<KqBodyStream*>(stream)->state; }

gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(state_of(stream).copy_out(buffer, count));
}

// The caller hears of it on the next turn, at the priority it asked for.
gboolean on_cancelled(GCancellable*, gpointer stream) {
  BodyState& state = state_of(stream);
  GTask* task = state.take_task();
  state.feeder->withdraw();
  g_task_return_error_if_cancelled(task);
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(&read_async));
  g_task_set_priority(task, priority);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  BodyState& state = state_of(stream);
  state.task = task;
  state.buffer = buffer;
  state.count = count;
  if (cancellable) {
    state.cancel_watch.reset(g_cancellable_source_new(cancellable));
    g_source_set_callback(state.cancel_watch.get(), G_SOURCE_FUNC(on_cancelled), stream, nullptr);
    g_source_attach(state.cancel_watch.get(), g_task_get_context(task));
  }
  state.feeder->enqueue(stream, ++state.reads);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean close_now(GInputStream* stream, GCancellable*, GError**) {
  state_of(stream).body.reset();  // the bytes may go before the stream does
  return TRUE;
}

// Closing costs nothing, so it needs no thread of its own (the default for an asynchronous close).
void close_async(GInputStream* stream, int priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                 gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  close_now(stream, nullptr, nullptr);
  g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

gboolean close_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void kq_body_stream_init(KqBodyStream* self) { self->state = nullptr; }

void kq_body_stream_finalize(GObject* object) {
  delete reinterpret_cast<KqBodyStream*>(object)->state;
  G_OBJECT_CLASS(kq_body_stream_parent_class)->finalize(object);
}

void kq_body_stream_class_init(KqBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kq_body_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_now;
  stream->read_async = read_async;
  stream->read_finish = read_finish;
  stream->close_fn = close_now;
  stream->close_async = close_async;
  stream->close_finish = close_finish;
}

}  // namespace

std::shared_ptr<BodyFeeder> BodyFeeder::create(GMainContext* context, Settings settings) {
  return std::shared_ptr<BodyFeeder>(new BodyFeeder(context, settings));
}

BodyFeeder::BodyFeeder(GMainContext* context, Settings settings)
    : context_(g_main_context_ref(context ? context : g_main_context_default())), settings_(settings) {
  settings_.reads_per_turn = std::max<std::size_t>(settings_.reads_per_turn, 1);
  settings_.max_piece = std::max<std::size_t>(settings_.max_piece, 1);
}

BodyFeeder::~BodyFeeder() {
  // The source goes before the context it was attached to.
  if (source_) {
    g_source_destroy(source_.get());
    source_.reset();
  }
  g_main_context_unref(context_);
}

GObjectPtr<GInputStream> BodyFeeder::stream(std::shared_ptr<const std::string> body) {
  auto* stream = static_cast<KqBodyStream*>(g_object_new(kq_body_stream_get_type(), nullptr));
  stream->state = new BodyState{shared_from_this(), body ? std::move(body) : std::make_shared<const std::string>(),
                                settings_.max_piece};
  return GObjectPtr<GInputStream>(G_INPUT_STREAM(stream));
}

void BodyFeeder::enqueue(GInputStream* stream, std::uint64_t read) {
  queue_.push_back(Queued{share(stream), read});
  ++waiting_;
  if (source_) return;
  source_.reset(g_idle_source_new());
  g_source_set_priority(source_.get(), settings_.priority);
  g_source_set_callback(source_.get(), &BodyFeeder::on_turn, this, nullptr);
  g_source_attach(source_.get(), context_);
}

gboolean BodyFeeder::on_turn(gpointer self_ptr) {
  // An answered read may let go of the last stream, and with it of the feeder.
  auto self = static_cast<BodyFeeder*>(self_ptr)->shared_from_this();
  self->turn();
  if (!self->queue_.empty()) return G_SOURCE_CONTINUE;
  self->source_.reset();
  return G_SOURCE_REMOVE;
}

// Answers the oldest reads, of those that waited before this turn: a stream's next read, asked for in its
// answer's callback, waits behind the others.
void BodyFeeder::turn() {
  std::size_t answers = settings_.reads_per_turn;
  for (std::size_t queued = queue_.size(); answers > 0 && queued > 0; --queued) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    BodyState& state = state_of(next.stream.get());
    if (!state.task || state.reads != next.read) continue;  // cancelled
    --answers;
    --waiting_;
    std::size_t n = state.copy_out(state.buffer, state.count);
    GTask* task = state.take_task();
    g_task_return_int(task, static_cast<gssize>(n));
    g_object_unref(task);
  }
}

}  // namespace kq::gtk
