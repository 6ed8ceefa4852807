// Threads with a name and a stack size of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "result.h"

namespace kq {

enum class ThreadEnd { returned, failed };

// Starts the thread, waits for it and tells how it ended; a fatal error inside is reported on standard
// error under the thread's name. The error result means the thread could not be started at all.
Result<ThreadEnd> spawn_thread_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace kq
