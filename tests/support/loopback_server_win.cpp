/*
 * Runs the scripted server with Winsock and one thread. The constructor binds, listens and starts
 * serve(), which takes one connection at a time and passes it to handle() to read, pause, answer
 * and close or hold. The mutex guards the request list and the stop flag, and since it is not
 * recursive, code that holds it must not call anything that locks it again. The destructor raises
 * the flag, joins the thread and only then closes the listener and the held sockets.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/loopback_server.h"

namespace norvanta::test {
namespace {

// The class keeps its descriptors as int for both systems. Windows socket handles fit in 32 bits,
// and going through intptr_t extends the sign, so -1 becomes INVALID_SOCKET.
SOCKET as_socket(int fd) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(fd));
}
int as_int(SOCKET s) {
    return static_cast<int>(static_cast<std::intptr_t>(s));
}

// True when `s` becomes readable within `ms`.
bool readable(SOCKET s, long ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits milliseconds into seconds and microseconds: 2000 gives 2 and 0, 20 gives 0 and 20000.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    // A timeout (0) and an error (negative) both count as not readable. Winsock ignores the first
    // argument.
    return ::select(0, &set, nullptr, nullptr, &limit) > 0;
}

// Returns how much was sent.
std::size_t send_everything(SOCKET s, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        int n = ::send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n == SOCKET_ERROR) break;  // the client went away; that is its business
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace

// Winsock has no event descriptor to wake the server with, so the serving thread looks at a stop
// flag between short waits; stop_fd_ holds that flag.
LoopbackServer::LoopbackServer(ServerScript script, std::uint16_t port)
    : script_(std::move(script)) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    // Not inheritable, so a child process started by a test cannot keep the port open.
    SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) throw std::runtime_error("socket failed");
    // Exclusive, as Windows would otherwise let a second listener share the port.
    BOOL one = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        // Fetched before closesocket, which may replace the last error.
        int code = ::WSAGetLastError();
        ::closesocket(listener);
        throw std::runtime_error("bind/listen failed: " + std::to_string(code));
    }
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ::ntohs(address.sin_port);
    listen_fd_ = as_int(listener);
    stop_fd_ = 0;
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    {
        // The lock has to end before join(), as the thread takes the same mutex to see the flag;
        // holding it would block both for good.
        std::lock_guard lock(mutex_);
        stop_fd_ = 1;
    }
    thread_.join();
    for (int fd : held_) ::closesocket(as_socket(fd));
    ::closesocket(as_socket(listen_fd_));
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string LoopbackServer::http_answer(const std::string& body, int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackServer::serve() {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stop_fd_ != 0) return;
        }
        // Bounds how long an idle server takes to see a stop: about 20 ms.
        if (!readable(as_socket(listen_fd_), 20)) continue;
        SOCKET s = ::accept(as_socket(listen_fd_), nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        connections_++;
        handle(as_int(s));
    }
}

void LoopbackServer::handle(int fd) {
    SOCKET s = as_socket(fd);
    if (script_.read_request) {
        std::string request;
        char buffer[1024];
        // Ends at the blank line, at a closed connection or after two seconds without data; what
        // has come by then is recorded.
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!readable(s, 2000)) break;
            int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (script_.delay.count() > 0) std::this_thread::sleep_for(script_.delay);
    if (!script_.silent && script_.trickle.count() > 0) {
        // One byte per interval; the wait is cut into short slices so that a stop ends it soon.
        auto stopping = [&] {
            std::lock_guard lock(mutex_);
            return stop_fd_ != 0;
        };
        for (char byte : script_.answer) {
            const auto until = std::chrono::steady_clock::now() + script_.trickle;
            bool stopped = false;
            // The flag is read before the time, so stopped is set whenever a stop ends the loop.
            while (!(stopped = stopping()) && std::chrono::steady_clock::now() < until) {
                // A pause of 25 ms is slept as about 10, 10 and 5, with a look at the flag
                // between.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
            }
            if (stopped || send_everything(s, std::string_view(&byte, 1)) != 1) break;
            bytes_sent_++;
        }
    } else if (!script_.silent) {
        bytes_sent_ += send_everything(s, script_.answer);
    }
    if (script_.silent || script_.keep_open) {
        held_.push_back(fd);
    } else {
        ::closesocket(s);
    }
}

}  // namespace norvanta::test
