// Child processes: launch with an environment, forced termination, wait, release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.h"

namespace norvanta::os {

// A handle of the system, as the platform's calls take it: a file descriptor on POSIX (a process
// handle is a pidfd), a HANDLE on Windows. Both fit; -1 is "none" on either.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle NO_HANDLE = -1;

struct LaunchOptions {
    std::filesystem::path program;      // run as given, no PATH search unless search_path
    std::vector<std::string> args;      // arguments after argv[0]
    std::filesystem::path working_dir;  // empty: inherit
    std::vector<std::pair<std::string, std::string>> set_env;  // set or replace
    std::vector<std::string> unset_env;                        // removed even when inherited
    bool search_path = false;                                  // look `program` up on PATH
    // Windows only: `args` go into the command line joined by single blanks as they are, for a
    // program that parses its command line by rules of its own (Explorer) rather than the C
    // runtime's. POSIX hands every argument over unchanged anyway.
    bool verbatim_args = false;
    // Starts the child as the head of a group of its own (POSIX: a process group; Windows: a job
    // object, without kill-on-close, so that the group outlives this process), which kill_tree()
    // ends with everything the child started meanwhile.
    bool own_group = false;
    // Standard streams are always inherited.
};

// Owns a started child. Destroying or release()-ing it closes the handle without stopping the
// process; a released child is still reaped when it ends, so no zombie remains.
class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] bool valid() const { return pid_ > 0; }
    [[nodiscard]] int pid() const { return pid_; }
    // Forced termination (SIGKILL through the process handle). Fails for an ended process.
    [[nodiscard]] Status kill();
    // Forced termination of the child and, when it was started with `own_group`, of every process
    // still in its group (those that left it on purpose excepted). Fails only when the child's
    // own termination fails.
    [[nodiscard]] Status kill_tree();
    // Waits without a time limit; returns the exit code (128 + signal for a signalled child).
    [[nodiscard]] Result<int> wait();
    // Non-blocking: the exit code when the child has ended, nothing while it runs.
    [[nodiscard]] Result<std::optional<int>> try_wait();
    // Closes the handle; the process keeps running and is reaped when it ends.
    void release();

  private:
    friend Result<Process> launch(const LaunchOptions& options);
    friend class ExitWatch;
    Process(int pid, NativeHandle handle, NativeHandle group = NO_HANDLE)
        : pid_(pid), handle_(handle), group_(group) {}
    void close_group();
    int pid_ = -1;
    NativeHandle handle_ = NO_HANDLE;
    // The child's group: on Windows the job object's handle; on POSIX, any value but NO_HANDLE
    // says that the child heads a process group of its own, whose id is its pid.
    NativeHandle group_ = NO_HANDLE;
    bool reaped_ = false;
    int exit_code_ = 0;  // meaningful once reaped_
};

// Takes the current folder out of the places a library is loaded from, for every library this
// process loads from now on (Windows: the system folders and the program's own folder remain; a
// DLL planted in a shortcut's working folder, such as %TEMP%, is never loaded). Nothing to do on
// POSIX, whose loader never searches the current folder. Called first thing in main.
void restrict_library_search();
// Notices the end of a started child from any thread, without reaping it (the owner's wait or
// try_wait still reads its exit code). It holds a handle of its own, so the Process may move or
// be released meanwhile.
class ExitWatch {
  public:
    // A watch on `process`, which must be valid.
    [[nodiscard]] static Result<std::shared_ptr<ExitWatch>> of(const Process& process);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // Blocks until the process has ended (true) or cancel() was called (false), whichever comes
    // first; a cancelled watch answers false at once from then on.
    [[nodiscard]] bool wait();
    // Wakes a wait() in progress and every later one. Any thread.
    void cancel();

  private:
    ExitWatch(NativeHandle process, NativeHandle wake) : process_(process), wake_(wake) {}
    NativeHandle process_;
    NativeHandle wake_;
};

// The identifier of this process, as installers and other programs name it.
[[nodiscard]] int current_process_id();

// The value of this process's environment variable `name` (UTF-8), or nothing when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// Starts the program. A program that cannot be executed fails at once with the system error text.
[[nodiscard]] Result<Process> launch(const LaunchOptions& options);

// Starts the program and waits for it; returns its exit code.
[[nodiscard]] Result<int> run_and_wait(const LaunchOptions& options);

}  // namespace norvanta::os
