// Looking at processes from the outside, as a user with `ps` would.
#pragma once

#include <chrono>
#include <optional>

namespace norvanta::test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or nothing once the pid is gone.
[[nodiscard]] std::optional<char> process_state(int pid);
// True when the pid exists and is not a zombie.
[[nodiscard]] bool process_alive(int pid);
// Polls until the pid is gone altogether (reaped) or `limit` passes; true when it is gone.
[[nodiscard]] bool wait_until_gone(int pid,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
// Polls until `predicate` holds or `limit` passes; returns the last result.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norvanta::test

#include <thread>

template <class Predicate>
bool norvanta::test::eventually(Predicate predicate, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
