/*
 * Implements the platform layer with POSIX calls and some Linux ones, such as those on
 * /proc/self/exe. Failures come back as errno values or their messages. Files are replaced through
 * a temporary file, and a restart swaps the process image in place, which is why files opened here
 * are marked close-on-exec.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include "platform.h"

extern char** environ;

namespace norvanta::refagent {

void prepare_process() {
    // An ignored signal stays ignored across execve, so this also holds for the restarted image.
    std::signal(SIGPIPE, SIG_IGN);
}

int last_socket_error() {
    return errno;
}

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
}

long current_process_id() {
    return static_cast<long>(::getpid());
}

int write_and_replace(const std::filesystem::path& temp, const std::filesystem::path& file,
                      std::string_view content, std::filesystem::perms mode) {
    // The mode is narrowed by the umask and applies only when `temp` is newly created. `temp` must
    // be on the same file system as `file`, or the rename fails.
    int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    const char* data = content.data();
    std::size_t left = content.size();
    int error = 0;
    while (left > 0) {
        // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // sends the remaining 5904.
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed after a failed write too, and the first error is the one kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // Make the rename itself durable.
    int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return 0;
}

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// The listening socket must not survive the re-exec on restart, or the new image could not bind.
void prepare_listening_socket(std::intptr_t socket) {
    const int sock = static_cast<int>(socket);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The existing flags are read first so that only close-on-exec is added.
    int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

// Descriptors from 3 upwards are marked instead of closed, so standard input, output and error
// carry over, and if execve fails the old image still has its connections.
Status restart_in_place(char** argv) {
    // Connections accepted by the old image are of no use to the new one.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve("/proc/self/exe", argv, environ);
    return std::unexpected(system_message(errno));
}

std::string system_message(int code) {
    return std::system_category().message(code);
}

bool utc_parts(std::time_t seconds, std::tm& parts) {
    return ::gmtime_r(&seconds, &parts) != nullptr;
}

}  // namespace norvanta::refagent
