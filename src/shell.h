// The desktop shell: plain functions hung on the framework's builder, window hooks and listeners.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/url.h"

namespace kq {

// The process entry's one call: builds and runs the application; never returns.
[[noreturn]] void run();

// The application builder with the six facilities in their order and the setup step.
AppBuilder assemble_app();

Result<void> setup_app(AppHandle& app);

// The window "main", or none once it has been closed.
std::optional<Window> find_main_window(const AppHandle& app);

// The window's navigation and new-window hooks.
bool allow_navigation(const AppHandle& app, const Url& url);
NewWindowDecision open_new_window_externally(const AppHandle& app, const Url& url, NewWindowFeatures features);

}  // namespace kq
