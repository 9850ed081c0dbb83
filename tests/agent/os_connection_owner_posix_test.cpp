// The per-connection owner check against the kernel's real sockets: a connection to a listener of
// this process passes, one whose server end is gone does not, and the kernel's own lookup and the
// socket tables it falls back on say the same of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "os/socket_owner_posix.h"
#include "os/tcp.h"
#include "support/loopback_server.h"

namespace norvanta::os {
namespace {

using namespace std::chrono_literals;

TEST(ServerEndOfConnection, OurOwnListener) {
    test::LoopbackServer server({.answer = "x", .keep_open = true});
    auto connection = tcp_connect("127.0.0.1", server.port(), std::chrono::milliseconds(1000));
    ASSERT_TRUE(connection) << connection.error();
    auto local = connection->local_port();
    ASSERT_TRUE(local) << local.error();
    EXPECT_NE(*local, server.port());
    EXPECT_TRUE(verify_loopback_server_owner(server.port(), *local));
    // A client port with no connection behind it.
    EXPECT_FALSE(
        verify_loopback_server_owner(server.port(), static_cast<std::uint16_t>(*local + 1)));
}

struct Socket {
    int fd = -1;
    explicit Socket(int d) : fd(d) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint16_t port_of(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listener on 127.0.0.1, or a dual-stack one on every IPv6 address, whose IPv4 connections the
// kernel files as mapped IPv6 sockets.
std::optional<Socket> listener(bool dual_stack) {
    Socket socket{::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) return std::nullopt;
    int bound = -1;
    if (dual_stack) {
        int off = 0;
        ::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        bound = ::bind(socket.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(socket.fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    }
    if (bound != 0 || ::listen(socket.fd, 4) != 0) return std::nullopt;
    return std::optional<Socket>(std::in_place, std::exchange(socket.fd, -1));
}

// Each way a server end can look, read by the kernel's lookup (through the check) and by the
// tables alone.
TEST(ServerEndOfConnection, KernelLookupAndTablesAgree) {
    enum class Case { Established, DualStack, NoConnection, ServerClosedFirst, ListenerOnly };
    const struct {
        const char* name;
        Case kind;
        ServerEnd expected;
    } cases[] = {
        {"an accepted connection", Case::Established, ServerEnd::Ours},
        {"a dual-stack listener's connection", Case::DualStack, ServerEnd::Ours},
        {"a client port with no connection", Case::NoConnection, ServerEnd::NotFound},
        // The server's end lingers in TIME_WAIT, which names uid 0: never a live server end.
        {"both ends closed, the server's first", Case::ServerClosedFirst, ServerEnd::NotFound},
        // The port's listener alone is no server end of any connection.
        {"a listener, no connection accepted yet", Case::ListenerOnly, ServerEnd::Ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listening = listener(c.kind == Case::DualStack);
        if (!listening && c.kind == Case::DualStack) continue;  // no IPv6 in this kernel
        ASSERT_TRUE(listening);
        const std::uint16_t server_port = port_of(listening->fd);
        auto connection = tcp_connect("127.0.0.1", server_port, 1000ms);
        ASSERT_TRUE(connection) << connection.error();
        auto client_port = connection->local_port();
        ASSERT_TRUE(client_port) << client_port.error();
        std::uint16_t asked = *client_port;
        std::optional<Socket> accepted;
        if (c.kind != Case::ListenerOnly) {
            accepted.emplace(::accept4(listening->fd, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_GE(accepted->fd, 0);
        }
        if (c.kind == Case::NoConnection) asked = static_cast<std::uint16_t>(asked + 1);
        if (c.kind == Case::ServerClosedFirst) {
            accepted.reset();
            std::this_thread::sleep_for(20ms);
            connection = std::unexpected(std::string("closed"));
            std::this_thread::sleep_for(20ms);
        }
        auto from_tables = server_end_from_tables(server_port, asked);
        ASSERT_TRUE(from_tables) << from_tables.error();
        EXPECT_EQ(*from_tables, c.expected);
        const auto from_kernel = server_end_from_kernel(server_port, asked);
        if (from_kernel) {
            EXPECT_EQ(*from_kernel, c.expected);
        }
        EXPECT_EQ(verify_loopback_server_owner(server_port, asked).has_value(),
                  c.expected == ServerEnd::Ours);
    }
}

}  // namespace
}  // namespace norvanta::os
