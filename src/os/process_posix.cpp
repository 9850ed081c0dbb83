#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"

extern char** environ;

namespace norvanta::os {
namespace {

std::unexpected<std::string> fail(int code) {
    return std::unexpected(system_error_text(code));
}

// Called through syscall(): the C library's own declarations of these two lack C linkage for C++
// in some versions.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int send_signal_through(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reaps children whose handles were released, so that none of them stays a zombie.
//
// One thread watches the released pidfds and waits for exactly those pids. It never waits for
// "any child" and installs no SIGCHLD handler: other libraries in this process (GLib, WebKit)
// reap their own children and must keep seeing them.
class Reaper {
  public:
    static Reaper& instance() {
        // Never destroyed: the thread may still be watching when the process exits.
        static Reaper* reaper = new Reaper();
        return *reaper;
    }

    void adopt(int pid, int pidfd) {
        std::lock_guard lock(mutex_);
        pending_.push_back({pid, pidfd});
        if (wake_fd_ >= 0) {
            std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
    }

  private:
    struct Child {
        int pid;
        int pidfd;
    };

    Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Without a wake-up channel, newly released children are picked up by a periodic look.
        const int timeout_ms = wake_fd_ >= 0 ? -1 : 500;
        std::vector<Child> watched;
        std::vector<pollfd> fds;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                watched.insert(watched.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (const Child& child : watched) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            std::vector<Child> still;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                const Child& child = watched[i];
                if (fds[i + 1].revents == 0) {
                    still.push_back(child);
                    continue;
                }
                pid_t rc;
                do {
                    rc = ::waitpid(child.pid, nullptr, WNOHANG);
                } while (rc < 0 && errno == EINTR);
                if (rc == 0) {
                    still.push_back(child);  // readable but not yet waitable: look again
                    continue;
                }
                ::close(child.pidfd);
            }
            watched.swap(still);
        }
    }

    std::mutex mutex_;
    const int wake_fd_;
    std::vector<Child> pending_;
};

// Owns the spawn attribute objects for the duration of one launch.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

std::vector<std::string> build_environment(const LaunchOptions& options) {
    std::set<std::string> replaced(options.unset_env.begin(), options.unset_env.end());
    for (const auto& [name, value] : options.set_env) replaced.insert(name);
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (replaced.contains(std::string(name))) continue;
        env.emplace_back(text);
    }
    for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

namespace {

// A process handle here is a pidfd.
int pidfd(NativeHandle handle) {
    return static_cast<int>(handle);
}

}  // namespace

Status Process::kill() {
    if (!valid()) return fail(ESRCH);
    if (reaped_) return fail(ESRCH);
    if (send_signal_through(pidfd(handle_), SIGKILL) != 0) return fail(errno);
    return {};
}

Status Process::kill_tree() {
    // The group's id is the child's pid, which stays ours while the child is not reaped: the
    // group is signalled only then, never a group that may have taken the number since.
    if (valid() && !reaped_ && group_ != NO_HANDLE) (void)::killpg(pid_, SIGKILL);
    return kill();
}

void Process::close_group() {
    group_ = NO_HANDLE;
}

Result<int> Process::wait() {
    if (!valid()) return fail(ECHILD);
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(errno);
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

Result<std::optional<int>> Process::try_wait() {
    if (!valid()) return fail(ECHILD);
    if (reaped_) return std::optional<int>(exit_code_);
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(errno);
    if (rc == 0) return std::optional<int>();
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return std::optional<int>(exit_code_);
}

void Process::release() {
    if (!valid()) return;
    if (reaped_) {
        ::close(pidfd(handle_));
    } else {
        Reaper::instance().adopt(pid_, pidfd(handle_));
    }
    pid_ = -1;
    handle_ = NO_HANDLE;
    close_group();
    reaped_ = false;
}

Result<std::shared_ptr<ExitWatch>> ExitWatch::of(const Process& process) {
    if (!process.valid()) return fail(ECHILD);
    const int own = ::fcntl(pidfd(process.handle_), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(errno);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int code = errno;
        ::close(own);
        return fail(code);
    }
    return std::shared_ptr<ExitWatch>(new ExitWatch(own, wake));
}

ExitWatch::~ExitWatch() {
    ::close(pidfd(process_));
    ::close(pidfd(wake_));
}

bool ExitWatch::wait() {
    // A pidfd turns readable when its process ends; the eventfd when the watch is cancelled.
    // The eventfd is never read, so a cancel stays seen.
    pollfd fds[2] = {{pidfd(wake_), POLLIN, 0}, {pidfd(process_), POLLIN, 0}};
    while (true) {
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (fds[0].revents != 0) return false;
        if (fds[1].revents != 0) return true;
    }
}

void ExitWatch::cancel() {
    std::uint64_t one = 1;
    (void)!::write(pidfd(wake_), &one, sizeof one);
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void restrict_library_search() {}

int current_process_id() {
    return static_cast<int>(::getpid());
}

Result<Process> launch(const LaunchOptions& options) {
    if (options.program.empty()) return fail(ENOENT);
    std::filesystem::path program = options.program;
    // The working directory is changed before the program is looked up, so a relative path must
    // be made absolute against ours first.
    bool names_a_path = program.native().find('/') != std::string::npos;
    if (!options.working_dir.empty() && program.is_relative() &&
        (names_a_path || !options.search_path)) {
        std::error_code ec;
        program = std::filesystem::absolute(program, ec);
        if (ec) return fail(ec.value());
    }

    std::vector<std::string> args;
    args.push_back(options.program.string());
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = build_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(rc);
    setup.actions_ready = true;
    if (!options.working_dir.empty()) {
        int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
        if (rc != 0) return fail(rc);
    }
    // Only the standard streams pass to the child; descriptors someone left inheritable do not.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return fail(rc);
    }
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(rc);
    setup.attr_ready = true;
    // A child starts with no blocked signals and default dispositions, whatever this process
    // (or a library in it) ignores or blocks.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        // Group id 0: the child's own pid.
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    pid_t pid = -1;
    int rc = options.search_path && !names_a_path
                 ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                envp.data())
                 : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                               envp.data());
    if (rc != 0) return fail(rc);

    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        int code = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(code);
    }
    return Process(pid, pidfd, options.own_group ? pid : NO_HANDLE);
}

Result<int> run_and_wait(const LaunchOptions& options) {
    auto process = launch(options);
    if (!process) return std::unexpected(process.error());
    return process->wait();
}

}  // namespace norvanta::os
