// The program's side of the web processes' navigation questions (navigation_ipc.h), answered on the
// default main context. Reading never blocks the loop: a peer that stops in the middle of a question,
// or does not read its answers, is closed; only peers of this user are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kq::gtk {

class NavigationQuestions {
 public:
  // Whether the page may go to the URL.
  using Judge = std::function<bool(std::uint64_t page_id, const std::string& url)>;
  // How long a peer may take to finish a question it has begun.
  static constexpr std::chrono::milliseconds default_stall_limit{5000};

  // Listens on a new, unguessable abstract name that begins with the program's name.
  static Result<std::unique_ptr<NavigationQuestions>> listen(std::string_view program_name, Judge judge,
                                                             std::chrono::milliseconds stall_limit = default_stall_limit);
  ~NavigationQuestions();

  // The abstract name, without its leading NUL byte: what the web process connects to.
  const std::string& name() const;

 private:
  struct State;
  explicit NavigationQuestions(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kq::gtk
