/*
 * Opens, uses and closes IPv4 TCP sockets through POSIX calls. tcp_connect starts with a
 * non-blocking socket so that poll can bound the connect, then returns it to blocking mode and
 * hands it over as a TcpConnection, which owns the descriptor until it is moved from or destroyed.
 * A descriptor of -1 marks an empty connection, on which sends, receives and queries fail with
 * EBADF. Waits, sends and receives interrupted by a signal are repeated.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/tcp.h"

namespace norvanta::os {
namespace {

std::unexpected<std::string> fail(int code) {
    return std::unexpected(system_error_text(code));
}

// Waits until a non-blocking connect settles or the time is up; returns 0 or an errno value.
int await_connect(int fd, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // Fixed once, so that a poll repeated after a signal waits only for the time left.
    const auto deadline = clock::now() + timeout;
    while (true) {
        // Rounded up: 0.4 ms left becomes a poll of 1 ms, where rounding down would give 0 and end
        // the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        // poll takes a negative time as "wait without end", so a deadline already passed must
        // become 0.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd pfd{fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) return ETIMEDOUT;
        // Readiness only says that the connect has settled; SO_ERROR says whether it succeeded (0)
        // or why it failed.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

}  // namespace

// The source is left with -1, so that only one of the two objects closes the descriptor.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

Status TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return fail(EBADF);
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs; the microseconds must stay below one million. The system
    // takes a total of 0 as no timeout.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(errno);
    return {};
}

Status TcpConnection::send_all(std::span<const std::byte> data) {
    if (fd_ < 0) return fail(EBADF);
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // If 300 of 1000 bytes were taken, the next round sends the remaining 700.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> TcpConnection::receive(std::span<std::byte> buffer) {
    if (fd_ < 0) return fail(EBADF);
    while (true) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(errno);  // EAGAIN here is the receive timeout
    }
}

Result<std::size_t> TcpConnection::receive(std::span<std::byte> buffer,
                                           std::chrono::milliseconds timeout) {
    if (fd_ < 0) return fail(EBADF);
    using clock = std::chrono::steady_clock;
    // One deadline for all rounds: signals and false wake-ups do not lengthen the wait.
    const auto deadline = clock::now() + timeout;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (ready == 0) return fail(ETIMEDOUT);
        // Readable (data, end of stream or an error): this receive does not block.
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A socket reported readable can still have nothing to read; the loop then polls again for
        // the time left.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(errno);
    }
}

Result<std::uint16_t> TcpConnection::local_port() const {
    if (fd_ < 0) return fail(EBADF);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return fail(errno);
    return ntohs(address.sin_port);
}

Result<TcpConnection> tcp_connect(const std::string& ipv4, std::uint16_t port,
                                  std::chrono::milliseconds connect_timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return fail(EINVAL);

    // Close-on-exec is set in the same call, so that no child started by another thread can
    // inherit the descriptor in between.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    // Owns the descriptor from here on, so each early return below closes it. The error text is
    // made before that close could change errno.
    TcpConnection connection(fd);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on in the background just like one in progress, so it is
        // awaited and not called again.
        if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
        if (int rc = await_connect(fd, connect_timeout); rc != 0) return fail(rc);
    }
    // Back to blocking mode: later receives are bounded by the receive timeout instead.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    return connection;
}

}  // namespace norvanta::os
