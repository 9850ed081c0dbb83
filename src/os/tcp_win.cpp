/*
 * Does the work of TcpConnection and tcp_connect with Winsock. tcp_connect starts Winsock if need
 * be, connects in non-blocking mode so that select can bound the wait, and then returns the socket
 * to blocking mode. The connection keeps the socket handle as an int, which store and load convert
 * at each border with Winsock; -1 marks an empty connection, on which sends, receives and queries
 * fail with WSAENOTSOCK. Errors travel as the system's text for a Winsock code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "os/tcp.h"

namespace norvanta::os {
namespace {

std::unexpected<std::string> fail(int code) {
    return std::unexpected(system_error_text(code));
}

// Winsock is started once per process and stays up until it exits.
int winsock_ready() {
    // The initializer of a local static runs once, even when several threads arrive together. A
    // failed start is kept too: each later connect gets the same code and no new attempt is made.
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return status;
}

// Sockets are kernel handles; as for process handles only their low 32 bits are significant.
int store(SOCKET s) {
    return static_cast<int>(static_cast<std::intptr_t>(s));
}
// Sign extension makes -1 into INVALID_SOCKET again. A stored handle with its top bit set is a
// negative int, which is why the members compare with -1 and do not test for less than 0.
SOCKET load(int fd) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(fd));
}

// Waits until a non-blocking connect settles or the time is up; returns 0 or a Winsock error.
int await_connect(SOCKET s, std::chrono::milliseconds timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    // 2500 ms becomes 2 s and 500000 µs.
    limit.tv_sec = static_cast<long>(timeout.count() / 1000);
    limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // A failed connect is reported in the exception set, not as writable.
    int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError();
    if (ready == 0) return WSAETIMEDOUT;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return ::WSAGetLastError();
    }
    // A socket in the exception set has failed even when SO_ERROR gives no reason; returning 0
    // here would pass it off as connected.
    if (error == 0 && FD_ISSET(s, &failed)) return WSAECONNREFUSED;
    return error;
}

}  // namespace

// The source is left with -1, so that its destructor does not close the socket that this object
// now owns.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed first, since its handle would be lost by the
        // assignment.
        if (fd_ != -1) ::closesocket(load(fd_));
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (fd_ != -1) ::closesocket(load(fd_));
}

Status TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
    if (fd_ == -1) return fail(WSAENOTSOCK);
    // Winsock takes the receive timeout as a DWORD of milliseconds.
    DWORD ms = static_cast<DWORD>(timeout.count());
    if (::setsockopt(load(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms) != 0) {
        return fail(::WSAGetLastError());
    }
    return {};
}

Status TcpConnection::send_all(std::span<const std::byte> data) {
    if (fd_ == -1) return fail(WSAENOTSOCK);
    while (!data.empty()) {
        // send takes its length as an int, so one call is given at most 1 GiB; a span of 3 GiB
        // takes three calls or more.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int n = ::send(load(fd_), reinterpret_cast<const char*>(data.data()), chunk, 0);
        if (n == SOCKET_ERROR) {
            int code = ::WSAGetLastError();
            if (code == WSAEINTR) continue;
            return fail(code);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> TcpConnection::receive(std::span<std::byte> buffer) {
    if (fd_ == -1) return fail(WSAENOTSOCK);
    // Capped to fit recv's int length. A larger buffer is merely filled in part, which the caller
    // must expect from any receive.
    int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    while (true) {
        int n = ::recv(load(fd_), reinterpret_cast<char*>(buffer.data()), size, 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        int code = ::WSAGetLastError();
        if (code == WSAEINTR) continue;
        return fail(code);  // WSAETIMEDOUT here is the receive timeout
    }
}

Result<std::size_t> TcpConnection::receive(std::span<std::byte> buffer,
                                           std::chrono::milliseconds timeout) {
    if (fd_ == -1) return fail(WSAENOTSOCK);
    using clock = std::chrono::steady_clock;
    // Fixed before the loop, so that repeated rounds share one time limit.
    const auto deadline = clock::now() + timeout;
    int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    while (true) {
        // Rounded up, so that a last fraction of a millisecond is still waited for and does not
        // turn into a wait of 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        // A negative time is an invalid argument to select; 0 makes it a single check without
        // waiting.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        // select overwrites the set with the sockets that are ready, so each round fills a new
        // one.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(load(fd_), &readable);
        timeval limit{};
        limit.tv_sec = static_cast<long>(left.count() / 1000);
        limit.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
        int ready = ::select(0, &readable, nullptr, nullptr, &limit);
        if (ready == SOCKET_ERROR) {
            int code = ::WSAGetLastError();
            if (code == WSAEINTR) continue;
            return fail(code);
        }
        if (ready == 0) return fail(WSAETIMEDOUT);
        // Readable (data, end of stream or an error): this receive does not block.
        int n = ::recv(load(fd_), reinterpret_cast<char*>(buffer.data()), size, 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        int code = ::WSAGetLastError();
        // Neither code ends the receive: the loop waits again for what is left of the time.
        if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
        return fail(code);
    }
}

Result<std::uint16_t> TcpConnection::local_port() const {
    if (fd_ == -1) return fail(WSAENOTSOCK);
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(load(fd_), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return fail(::WSAGetLastError());
    }
    // The port is stored in network byte order; callers get it in the host's.
    return ntohs(address.sin_port);
}

Result<TcpConnection> tcp_connect(const std::string& ipv4, std::uint16_t port,
                                  std::chrono::milliseconds connect_timeout) {
    // Comes first because the Winsock calls below fail until WSAStartup has succeeded. Its code is
    // returned directly, as WSAGetLastError cannot be relied on before that.
    if (int rc = winsock_ready(); rc != 0) return fail(rc);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return fail(WSAEINVAL);

    // Not inherited: a child started meanwhile must not keep the connection open.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(::WSAGetLastError());
    // Takes ownership at once, so that every failure below closes the socket on return.
    TcpConnection connection(store(s));

    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail(::WSAGetLastError());
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int code = ::WSAGetLastError();
        // WSAEWOULDBLOCK is the usual answer of a non-blocking connect that is under way; other
        // codes are final.
        if (code != WSAEWOULDBLOCK) return fail(code);
        if (int rc = await_connect(s, connect_timeout); rc != 0) return fail(rc);
    }
    // Back to blocking mode: later receives are bounded by the receive timeout instead.
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return fail(::WSAGetLastError());
    return connection;
}

}  // namespace norvanta::os
