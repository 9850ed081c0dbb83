// Bringing work onto the UI thread. Part of the backend interface (gtk/main_loop.cpp).
#pragma once

#include <functional>

namespace norvanta::framework {

// Runs `task` on the UI thread: at once when called there, otherwise from the main loop as
// soon as it is idle. Any thread.
void run_on_ui(std::function<void()> task);

}  // namespace norvanta::framework
