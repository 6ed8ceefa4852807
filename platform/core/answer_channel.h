// An unbounded channel for one answer: sending never waits; receiving waits for a value, or gives none
// once every sending end is gone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kq {

template <class T>
class AnswerChannel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    int senders = 0;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!shared_) return;  // moved from
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->ready.notify_all();
    }
    // The first value counts; later ones are dropped.
    void send(T value) const {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (!shared_->value) shared_->value = std::move(value);
      shared_->ready.notify_all();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::optional<T> receive() const {
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait(lock, [&] { return shared_->value.has_value() || shared_->senders == 0; });
      return shared_->value;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace kq
