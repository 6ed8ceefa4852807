// Test helper: runs the default GLib main context, as the program's loop would.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace kq::testing {

// Runs the default main context until the condition holds or time is up; false when time ran out.
template <class Condition>
bool pump_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kq::testing
