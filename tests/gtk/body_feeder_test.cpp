// The feeder's streams read as the web view's loader reads them: asynchronously, 8 KiB asked at a time, on a
// main context of the test's own, one turn of it at a time.
#include "gtk/body_feeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kq::gtk::BodyFeeder;
using kq::gtk::GObjectPtr;

// Reads its stream to the end, or until a read fails, noting each answer in the shared log.
struct Reader {
  Reader(GObjectPtr<GInputStream> stream, int id, std::vector<int>* log)
      : stream(std::move(stream)), id(id), log(log) {}

  GObjectPtr<GInputStream> stream;
  int id;
  std::vector<int>* log;
  std::string body;
  std::vector<gssize> pieces;
  std::vector<int> priorities;  // of the source each answer came from
  bool reading = false;
  bool ended = false;
  GError* error = nullptr;
  GCancellable* cancellable = nullptr;
  bool again_after_error = false;  // asks for the next read right from a failed one's callback
  char buffer[8192];

  ~Reader() {
    if (error) g_error_free(error);
    if (cancellable) g_object_unref(cancellable);
  }

  void read() {
    reading = true;
    g_input_stream_read_async(stream.get(), buffer, sizeof buffer, G_PRIORITY_HIGH_IDLE, cancellable, &Reader::on_read,
                              this);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Reader*>(self_ptr);
    self->reading = false;
    gssize n = g_input_stream_read_finish(self->stream.get(), result, &self->error);
    if (n < 0) {
      if (self->again_after_error) {
        g_clear_object(&self->cancellable);
        self->read();
      }
      return;
    }
    self->log->push_back(self->id);
    self->priorities.push_back(g_source_get_priority(g_main_current_source()));
    if (n == 0) {
      self->ended = true;
      return;
    }
    self->pieces.push_back(n);
    self->body.append(self->buffer, static_cast<std::size_t>(n));
    self->read();
  }
};

class BodyFeederTest : public ::testing::Test {
 protected:
  BodyFeederTest() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~BodyFeederTest() override {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::shared_ptr<BodyFeeder> feeder(std::size_t reads_per_turn, std::size_t max_piece) {
    return BodyFeeder::create(context_, {reads_per_turn, max_piece, G_PRIORITY_DEFAULT_IDLE});
  }

  // A reader that lives as long as the test's main context is run.
  Reader& reader(GObjectPtr<GInputStream> stream) {
    int id = static_cast<int>(readers_.size());
    return *readers_.emplace_back(std::make_unique<Reader>(std::move(stream), id, &log_));
  }

  // One turn of the main loop, without waiting.
  void turn() { g_main_context_iteration(context_, FALSE); }

  template <class Condition>
  void turn_until(Condition done) {
    for (int turns = 0; !done(); ++turns) {
      ASSERT_LT(turns, 100000) << "the reads never ended";
      turn();
    }
  }

  GMainContext* context_;
  std::vector<int> log_;  // which reader each answer went to, in order
  std::vector<std::unique_ptr<Reader>> readers_;
};

std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  return bytes;
}

TEST_F(BodyFeederTest, BodiesReadTogetherArriveWholeInBoundedPieces) {
  auto feed = feeder(3, 1000);
  const std::vector<std::size_t> sizes{0, 1, 999, 1000, 1001, 8192, 3 * 8192 + 5, 1 << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    reader(feed->stream(std::make_shared<const std::string>(pattern(sizes[i], static_cast<int>(i))))).read();
  }
  turn_until([&] { return std::all_of(readers_.begin(), readers_.end(), [](auto& r) { return r->ended; }); });
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(readers_[i]->body, pattern(sizes[i], static_cast<int>(i)));
    for (gssize n : readers_[i]->pieces) EXPECT_LE(n, 1000);
  }
  EXPECT_EQ(feed->waiting(), 0u);
}

TEST_F(BodyFeederTest, EachTurnAnswersAFewReadsOldestFirstNoneInTheTurnItWasAskedIn) {
  // Every stream asks again from its answer's callback; that read waits behind the others', for a later turn.
  // Each stream here: 3 pieces of 100 bytes and the end, 4 answers.
  struct Case {
    int streams;
    std::size_t reads_per_turn;
    std::vector<std::vector<int>> turns;  // who was answered in each turn
  };
  for (const Case& c : {Case{5, 3, {{0, 1, 2}, {3, 4, 0}, {1, 2, 3}, {4, 0, 1}, {2, 3, 4}, {0, 1, 2}, {3, 4}}},
                        Case{2, 4, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}}}) {
    SCOPED_TRACE(c.streams);
    log_.clear();
    readers_.clear();
    auto feed = feeder(c.reads_per_turn, 100);
    for (int i = 0; i < c.streams; ++i) reader(feed->stream(std::make_shared<const std::string>(300, 'x'))).read();
    std::vector<std::vector<int>> turns;
    while (turns.size() < c.turns.size()) {
      std::size_t before = log_.size();
      turn();
      turns.emplace_back(log_.begin() + static_cast<std::ptrdiff_t>(before), log_.end());
    }
    EXPECT_EQ(turns, c.turns);
    for (auto& r : readers_) {
      EXPECT_TRUE(r->ended);
      // The callbacks ran in the feeder's turns, not at the priority the reader asked for.
      EXPECT_EQ(r->priorities, std::vector<int>(4, G_PRIORITY_DEFAULT_IDLE));
    }
  }
}

TEST_F(BodyFeederTest, InputAndRedrawGoBeforeAnyAnswer) {
  auto feed = feeder(16, 100);
  reader(feed->stream(std::make_shared<const std::string>(10, 'x'))).read();
  int others = 0;
  for (int priority : {G_PRIORITY_DEFAULT, G_PRIORITY_HIGH_IDLE + 20}) {  // input events, redraw
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer others_ptr) {
          ++*static_cast<int*>(others_ptr);
          return G_SOURCE_REMOVE;
        },
        &others, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  turn();
  turn();
  EXPECT_EQ(others, 2);
  EXPECT_TRUE(log_.empty());
  turn();
  EXPECT_EQ(log_, std::vector<int>{0});
}

TEST_F(BodyFeederTest, ACancelledReadEndsAtOnceAndItsStreamsNextReadWaitsItsTurn) {
  auto feed = feeder(1, 100);
  for (int i = 0; i < 3; ++i) reader(feed->stream(std::make_shared<const std::string>(100, 'x')));
  Reader& cancelled = *readers_[0];
  cancelled.cancellable = g_cancellable_new();
  cancelled.again_after_error = true;
  for (auto& r : readers_) r->read();
  g_cancellable_cancel(cancelled.cancellable);
  turn();  // the cancellation
  turn();  // the callback, at the priority the reader asked for
  ASSERT_NE(cancelled.error, nullptr);
  EXPECT_TRUE(g_error_matches(cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_TRUE(log_.empty());
  // The cancelled read's place in the queue is not the next read's.
  turn_until([&] { return log_.size() >= 3; });
  EXPECT_EQ(std::vector<int>(log_.begin(), log_.begin() + 3), (std::vector<int>{1, 2, 0}));
  turn_until([&] { return std::all_of(readers_.begin(), readers_.end(), [](auto& r) { return r->ended; }); });
  EXPECT_EQ(cancelled.body, std::string(100, 'x'));

  // A read asked with a cancellable already cancelled fails without waiting in the queue.
  Reader& late = reader(feed->stream(std::make_shared<const std::string>(100, 'x')));
  late.cancellable = g_cancellable_new();
  g_cancellable_cancel(late.cancellable);
  late.read();
  EXPECT_EQ(feed->waiting(), 0u);
  turn();
  EXPECT_TRUE(g_error_matches(late.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

TEST_F(BodyFeederTest, TheBytesGoWhenTheStreamIsClosedAndTheFeederStaysWhileAStreamNeedsIt) {
  auto body = std::make_shared<const std::string>(pattern(5000, 7));
  auto feed = feeder(4, 1000);
  Reader& read_later = reader(feed->stream(body));
  auto closed_now = feed->stream(body);
  auto closed_later = feed->stream(body);
  EXPECT_EQ(body.use_count(), 4);

  char buffer[4096];
  EXPECT_EQ(g_input_stream_read(closed_now.get(), buffer, sizeof buffer, nullptr, nullptr), 1000);
  EXPECT_EQ(std::string(buffer, 1000), body->substr(0, 1000));
  EXPECT_TRUE(g_input_stream_close(closed_now.get(), nullptr, nullptr));
  bool closed = false;
  g_input_stream_close_async(
      closed_later.get(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* stream, GAsyncResult* result, gpointer closed_ptr) {
        *static_cast<bool*>(closed_ptr) = g_input_stream_close_finish(G_INPUT_STREAM(stream), result, nullptr);
      },
      &closed);
  turn_until([&] { return closed; });
  EXPECT_EQ(body.use_count(), 2);

  std::weak_ptr<BodyFeeder> gone_when_done = feed;
  feed.reset();
  read_later.read();
  turn_until([&] { return read_later.ended; });
  EXPECT_EQ(read_later.body, *body);
  read_later.stream.reset();
  closed_now.reset();
  closed_later.reset();
  EXPECT_EQ(body.use_count(), 1);
  EXPECT_TRUE(gone_when_done.expired());
}

}  // namespace
