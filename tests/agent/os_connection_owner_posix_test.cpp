// The per-connection owner check against the kernel's real table: a connection to a listener of
// this process passes, and one whose server end is gone does not.
#include <gtest/gtest.h>

#include <chrono>

#include "os/socket_owner.h"
#include "os/tcp.h"
#include "support/loopback_server.h"

namespace norvanta::os {
namespace {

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

}  // namespace
}  // namespace norvanta::os
