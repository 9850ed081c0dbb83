// What the reference agent needs of its operating system, one implementation file per platform
// (platform_posix.cpp, platform_win.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::refagent {

// Process-wide settings made once at start: a peer that goes away is an error of the write to
// it, not a signal that ends the agent.
void prepare_process();

// The error code of the calling thread's last failed socket call.
[[nodiscard]] int last_socket_error();

// The running program's file, or nothing when the system cannot say.
[[nodiscard]] Result<std::filesystem::path> executable_path();

[[nodiscard]] long current_process_id();

// Writes `content` to a new file `temp` with permissions `mode`, flushes it to disk and renames
// it over `file`; the rename is flushed too where the system allows. `temp` is removed on
// failure. Returns 0 or the system's error code.
[[nodiscard]] int write_and_replace(const std::filesystem::path& temp,
                                    const std::filesystem::path& file, std::string_view content,
                                    std::filesystem::perms mode);

// Appends `text` to `file`, creating it; false when the file cannot be opened.
bool append_to_file(const std::filesystem::path& file, std::string_view text);

// Options of the listening socket: reuse of the address, and no inheritance into a started
// program.
void prepare_listening_socket(std::intptr_t socket);

// The system's message for an error code of this platform (errno, or a Windows error code).
[[nodiscard]] std::string system_message(int code);

// The agent restarts after a settings save, keeping its process, so that whoever started it
// still holds the running agent. On POSIX the process image is replaced (execve): the call
// returns only on failure. On Windows nothing can replace an image, so it returns at once and
// the caller starts over inside the same process.
[[nodiscard]] Status restart_in_place(char** argv);

// The thread-safe UTC calendar parts of `seconds`.
[[nodiscard]] bool utc_parts(std::time_t seconds, std::tm& parts);

}  // namespace norvanta::refagent
