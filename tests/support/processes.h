// Looking at processes from the outside, as a user with `ps` would, and the few facts of the
// platform that tests of processes and files need.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace norvanta::test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or nothing once the pid is gone.
[[nodiscard]] std::optional<char> process_state(int pid);
// True when the pid exists and is not a zombie.
[[nodiscard]] bool process_alive(int pid);
// Polls until the pid is gone altogether (reaped) or `limit` passes; true when it is gone.
[[nodiscard]] bool wait_until_gone(int pid,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
// Ends the process at once: SIGKILL, or TerminateProcess on Windows.
void kill_process(int pid);

// Makes `file` a file the system refuses to start as a program (no execute permission; on
// Windows, no executable image), and the system's text for that refusal.
void make_unlaunchable(const std::filesystem::path& file);
[[nodiscard]] std::string unlaunchable_text();

// Whether the owner may execute `file`; nothing on a system whose files carry no such
// permission (Windows).
[[nodiscard]] std::optional<bool> owner_may_execute(const std::filesystem::path& file);

// Sets a variable of this process's environment, or removes it when `value` is nothing.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// The system's texts for a missing file in an existing folder, for a file whose folder does not
// exist, and for a path that runs through a file as if it were a folder.
[[nodiscard]] std::string missing_file_text();
[[nodiscard]] std::string missing_folder_text();
[[nodiscard]] std::string not_a_directory_text();
// The system's text for an input/output error, which no caller waits out.
[[nodiscard]] std::string io_error_text();
// The text of a file that another program holds for a moment (a sharing violation), or nothing
// on a system where an open file blocks no rename (POSIX).
[[nodiscard]] std::optional<std::string> held_file_text();

// Whether this platform's file system holds FIFOs (Windows' has none), and making one at `path`
// with nobody writing to it; true once made.
[[nodiscard]] bool fifos_exist();
[[nodiscard]] bool make_fifo(const std::filesystem::path& path);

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
