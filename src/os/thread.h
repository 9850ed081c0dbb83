// Threads with a stack size of our choosing.
#pragma once

#include <cstddef>
#include <functional>

#include "os/error.h"

namespace norvanta::os {

// Runs `task` on a new thread with a stack of `stack_size` bytes and waits for it to finish.
// Fails only when the thread cannot be created; the task's own outcome is the task's business.
[[nodiscard]] Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> task);

}  // namespace norvanta::os
