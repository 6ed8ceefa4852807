// What runs on a thread that has a name of its own; the OS starts the thread (native.h).
#pragma once

#include <functional>
#include <string>

namespace kq {

enum class ThreadEnd { returned, failed };

// Runs the body as the named thread's whole life: a fatal error inside is reported on standard error
// under the thread's name, and tells the thread failed.
ThreadEnd run_as_named_thread(const std::string& name, const std::function<void()>& body);

}  // namespace kq
