// Test-only fault switches. Only the -faults build of the program reads them; the shipped one never does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/window_system.h"

namespace kq::faults {

// The environment variable's value in the -faults build; none in the program that ships.
std::optional<std::string> fault(const char* name);

// The backend, or in the -faults build with KQ_FAULT_WINDOW set, one whose windows cannot be built.
std::unique_ptr<WindowSystem> wrap_window_system(std::unique_ptr<WindowSystem> windows);

// In the -faults build with KQ_FAULT_SLOW_NAVIGATION set to "<milliseconds> <URL>", waits that long before
// the window's navigation hook answers for exactly that URL: a judge that answers too late.
void delay_navigation_answer(const std::string& url);

// In the -faults build, every ignored failure is written to stderr with where it was made.
void trace_ignored_failures();

}  // namespace kq::faults
