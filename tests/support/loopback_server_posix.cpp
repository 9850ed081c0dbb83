/*
 * Runs the scripted server with POSIX sockets and one thread. The constructor binds, listens and
 * starts serve(), which waits on the listening socket and on an eventfd; handle() then reads,
 * pauses, answers and closes or holds one connection before the next is accepted. The destructor
 * writes to the eventfd and joins the thread before it closes any descriptor. The request list is
 * shared with the tests under the mutex and the counters are atomic, while held_ needs no lock, as
 * the destructor reads it only after the join.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cstdlib>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace norvanta::test {
namespace {

// Returns the number of bytes sent; fewer than asked when the client went away.
std::size_t send_everything(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would by default
        // end the whole test program.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sent;  // the client went away; that is its business
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace

LoopbackServer::LoopbackServer(ServerScript script, std::uint16_t port)
    : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        // Kept before close, which may change errno.
        int code = errno;
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen: " + std::string(strerror(code)));
    }
    // For port 0 the system chose the number at bind, so it is read back.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, as serve() uses both descriptors at once.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // Nobody reads the eventfd, so it stays readable and ends every later wait on it as well, also
    // one inside handle().
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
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
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_++;
        handle(fd);
    }
}

void LoopbackServer::handle(int fd) {
    if (script_.read_request) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 2000) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // A body announced by Content-Length is read too, so that tests can see it.
        const auto head_end = request.find("\r\n\r\n");
        std::string head = request.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = head.find("\r\ncontent-length:");
            head_end != std::string::npos && at != std::string::npos) {
            // 17 is the length of the searched text: two for the line break, 14 for the name and
            // one for the colon.
            const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            // The 4 covers the bytes of the blank line. With head_end 100 and a length of 20 it
            // reads until 124 bytes are there, counting body bytes that came along with the head.
            while (request.size() < head_end + 4 + length) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 2000) <= 0) break;
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // Stored before the answer goes out, so a client that has its answer finds its request in
        // the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (script_.delay.count() > 0) {
        pollfd pfd{stop_fd_, POLLIN, 0};
        (void)::poll(&pfd, 1, static_cast<int>(script_.delay.count()));
    }
    if (!script_.silent && script_.trickle.count() > 0) {
        for (char byte : script_.answer) {
            pollfd pfd{stop_fd_, POLLIN, 0};
            // Zero means the pause ran out; anything else is a stop or an error and ends the
            // answer.
            if (::poll(&pfd, 1, static_cast<int>(script_.trickle.count())) != 0) break;
            if (send_everything(fd, std::string_view(&byte, 1)) != 1) break;
            bytes_sent_++;
        }
    } else if (!script_.silent) {
        bytes_sent_ += send_everything(fd, script_.answer);
    }
    if (script_.silent || script_.keep_open) {
        held_.push_back(fd);
    } else {
        ::close(fd);
    }
}

}  // namespace norvanta::test
