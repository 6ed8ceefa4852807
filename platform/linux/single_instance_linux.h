// One running instance per user on Linux: a lock file decides who is first, and a Unix socket beside
// it carries a later launch's copy-data bytes to the first instance, which answers once it has handled
// them. Both live in $XDG_RUNTIME_DIR, or in a private folder under the temporary folder when that is
// not set; the folder must be this user's alone, and both ends talk only to a peer of the same user.
// The first instance removes both files when its guard goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/copy_data.h"
#include "core/result.h"

namespace kq::linux_os {

enum class InstanceRole {
  first,        // holds the lock and listens; later launches reach it
  handed_over,  // another instance runs and was sent the bytes: this process should exit with code 0
  standalone,   // another instance holds the lock but could not be reached, or is another user's: go on
                // without a guard
};

struct SingleInstanceOptions {
  std::filesystem::path runtime_dir;                   // empty: single_instance_runtime_dir()
  std::chrono::milliseconds answer_timeout{10000};     // hand-over: connect, send and answer in all
  std::chrono::milliseconds connect_retry{1000};       // lock held but nobody listening (yet)
};

// Frames whose data is longer are dropped unanswered.
inline constexpr std::uint32_t max_handoff_length = 1u << 20;

// $XDG_RUNTIME_DIR when set to an absolute path (an error unless it is a private folder of this user),
// otherwise private_runtime_dir(<temporary folder>, identifier).
Result<std::filesystem::path> single_instance_runtime_dir(std::string_view identifier);
// base/<identifier>-<uid>, created with mode 0700; an existing one must be a real folder of ours that
// nobody else can read or write.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base, std::string_view identifier);

class SingleInstanceGuard {
 public:
  using MessageHandler = std::function<void(std::uint32_t dw_data, std::string data)>;

  // Takes the lock (first: the socket is bound and listening before this returns), or hands `handoff`
  // to the instance that holds it. An error means no guard could be set up at all.
  static Result<SingleInstanceGuard> acquire(std::string identifier, CopyDataMessage handoff,
                                             SingleInstanceOptions options = {});

  SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
  ~SingleInstanceGuard();  // first: closes and removes the socket, then lets the lock go

  InstanceRole role() const;

  // First instance only: serves the socket from the default GLib main context, so on_message runs on
  // the thread that runs that context; each sender is answered after on_message has returned.
  // on_message must not destroy the guard.
  Result<void> start_listening(MessageHandler on_message);

 private:
  struct State;
  explicit SingleInstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kq::linux_os
