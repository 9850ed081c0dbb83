// Who holds a loopback port: the decision over the listening sockets, the parser of the Linux
// socket tables (pure, so on every platform), and the system's real table for a listener of
// this process.
#include <gtest/gtest.h>

#include <vector>

#include "os/socket_owner.h"
#include "support/loopback_server.h"

namespace norvanta::os {
namespace {

constexpr std::uint16_t PORT = 49210;

TEST(PortHolderDecision, Table) {
    using enum SocketOwner;
    struct Row {
        const char* name;
        std::vector<ListeningSocket> sockets;
        PortHolder holder;
    };
    const std::vector<Row> rows = {
        {"no listener", {}, PortHolder::Nobody},
        {"same user", {{PORT, true, CurrentUser}}, PortHolder::CurrentUser},
        {"another user", {{PORT, true, OtherUser}}, PortHolder::OtherUser},
        {"access denied", {{PORT, true, Unreadable}}, PortHolder::OtherUser},
        {"ours beside another user's",
         {{PORT, true, CurrentUser}, {PORT, true, OtherUser}},
         PortHolder::OtherUser},
        {"another user's beside ours",
         {{PORT, true, OtherUser}, {PORT, true, CurrentUser}},
         PortHolder::OtherUser},
        {"another user on another port",
         {{PORT + 1, true, OtherUser}, {PORT, true, CurrentUser}},
         PortHolder::CurrentUser},
        {"another user on an address that takes no loopback connection",
         {{PORT, false, OtherUser}},
         PortHolder::Nobody},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decide_port_holder(row.sockets, PORT), row.holder) << row.name;
    }
}

constexpr std::string_view TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
constexpr std::string_view TCP6_HEADER =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket line of /proc/net/tcp or tcp6 as the kernel writes it.
std::string line(std::string_view local, std::string_view state, std::string_view uid) {
    return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) +
           "        0 123456 1 0000000000000000 100 0 0 10 0\n";
}

// The byte order of the kernel's address words is the machine's; these rows are written for a
// little-endian one, as every machine this program runs on is.
TEST(ProcNetTcp, Table) {
    using enum SocketOwner;
    constexpr std::uint32_t UID = 1000;
    struct Row {
        const char* name;
        std::string table;
        std::vector<ListeningSocket> sockets;  // when parsed
        bool parsed = true;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1, ours",
         std::string(TCP_HEADER) + line("0100007F:C03A", "0A", "1000"),
         {{49210, true, CurrentUser}}},
        {"any address, uid 65534",
         std::string(TCP_HEADER) + line("00000000:C03A", "0A", "65534"),
         {{49210, true, OtherUser}}},
        {"another loopback address",
         std::string(TCP_HEADER) + line("0200007F:C03A", "0A", "0"),
         {{49210, false, OtherUser}}},
        {"connections are no listeners",
         std::string(TCP_HEADER) + line("0100007F:C03A", "01", "0") +
             line("0100007F:C03A", "06", "0"),
         {}},
        {"several",
         std::string(TCP_HEADER) + line("0100007F:0016", "0A", "0") +
             line("0100007F:C03A", "0A", "1000"),
         {{22, true, OtherUser}, {49210, true, CurrentUser}}},
        {"header only", std::string(TCP_HEADER), {}},
        {"IPv6 any",
         std::string(TCP6_HEADER) + line(std::string(32, '0') + ":C03A", "0A", "0"),
         {{49210, true, OtherUser}}},
        {"IPv6 loopback takes no IPv4 connection",
         std::string(TCP6_HEADER) + line("00000000000000000000000001000000:C03A", "0A", "0"),
         {{49210, false, OtherUser}}},
        {"IPv4-mapped loopback",
         std::string(TCP6_HEADER) + line("0000000000000000FFFF00000100007F:C03A", "0A", "0"),
         {{49210, true, OtherUser}}},
        {"empty", "", {}, false},
        {"unknown header", "sl local uid\n" + line("0100007F:C03A", "0A", "0"), {}, false},
        {"uid not a number",
         std::string(TCP_HEADER) + line("0100007F:C03A", "0A", "root"),
         {},
         false},
        {"short address", std::string(TCP_HEADER) + line("7F:C03A", "0A", "0"), {}, false},
        {"port without hex digits",
         std::string(TCP_HEADER) + line("0100007F:PORT", "0A", "0"),
         {},
         false},
        {"cut line", std::string(TCP_HEADER) + "   0: 0100007F:C03A 00000000:0000 0A\n", {}, false},
    };
    for (const auto& row : rows) {
        auto sockets = parse_proc_net_tcp(row.table, UID);
        ASSERT_EQ(sockets.has_value(), row.parsed) << row.name;
        if (!sockets) continue;
        ASSERT_EQ(sockets->size(), row.sockets.size()) << row.name;
        for (std::size_t i = 0; i < sockets->size(); ++i) {
            EXPECT_EQ((*sockets)[i].port, row.sockets[i].port) << row.name;
            EXPECT_EQ((*sockets)[i].reaches_loopback, row.sockets[i].reaches_loopback) << row.name;
            EXPECT_EQ((*sockets)[i].owner, row.sockets[i].owner) << row.name;
        }
    }
}

// The system's own table: a listener of this process is the current user's, and a port nobody
// listens on is nobody's. Wine's table names no owning processes (real Windows always does):
// there the lookup fails as an unreadable table, and the start keeps its old behaviour.
TEST(LoopbackPortHolder, ListenerOfThisProcess) {
    std::uint16_t port = 0;
    {
        test::LoopbackServer server({.answer = "x"});
        port = server.port();
        auto holder = loopback_port_holder(port);
        if (!holder && holder.error() == "the TCP listener table names no owning processes") {
            GTEST_SKIP() << holder.error();
        }
        ASSERT_TRUE(holder) << holder.error();
        EXPECT_EQ(*holder, PortHolder::CurrentUser);
    }
    auto holder = loopback_port_holder(port);
    ASSERT_TRUE(holder) << holder.error();
    EXPECT_EQ(*holder, PortHolder::Nobody);
}

}  // namespace
}  // namespace norvanta::os
