// Who holds a loopback port: the decision over the listening sockets, the parser of the Linux
// socket tables (pure, so on every platform), and the system's real table for a listener of
// this process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/socket_owner.h"
#include "support/loopback_server.h"

namespace norvanta::os {
namespace {

// Feeds hand-written socket rows to the port-holder decision, to the table parser and to the
// search for a connection's server end, then asks the running system about a real listener. The
// two text tests build their input the same way: a header constant followed by lines from a small
// builder, so that a row differs from its neighbours in the field under test. Expected results sit
// beside the input, and the row's name is printed on failure. The tests share constants but no
// mutable state, so they can run in any order. PORT appears in the table texts as hex C03A:
// 12*4096 + 3*16 + 10 = 49210.
constexpr std::uint16_t PORT = 49210;

TEST(PortHolderDecision, Table) {
    using enum SocketOwner;
    // PortHolder stays qualified because CurrentUser and OtherUser are also enumerators of
    // SocketOwner, which the using declaration above brings in unqualified.
    struct Row {
        const char* name;
        std::vector<ListeningSocket> sockets;
        PortHolder holder;
    };
    // Sockets on another port, or that take no loopback connection, drop out first. Among the
    // rest, one that is not the current user's outweighs any that are, in either order, and an
    // owner that cannot be read counts as another user. PORT + 1 is an int, but as a constant that
    // fits 16 bits it may stand inside the braces.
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

// The header is what marks a text as a socket table: with no rows below it the result is an empty
// list, while an empty text or an unfamiliar header is refused.
constexpr std::string_view TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// The tcp6 table has wider address columns, so its header differs in spacing and in the name of
// the remote column; both forms have to be accepted.
constexpr std::string_view TCP6_HEADER =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket line of /proc/net/tcp or tcp6 as the kernel writes it.
std::string line(std::string_view local, std::string_view state, std::string_view uid) {
    // The remote end is all zeros, as for a listener. State and uid are passed as text so that
    // rows can also carry malformed values such as "root".
    return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) +
           "        0 123456 1 0000000000000000 100 0 0 10 0\n";
}

// The byte order of the kernel's address words is the machine's; these rows are written for a
// little-endian one, as every machine this program runs on is.
TEST(ProcNetTcp, Table) {
    using enum SocketOwner;
    // Rows with uid 1000 are expected as CurrentUser; others, root's 0 included, as OtherUser.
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
        // A refused table holds no list, so the comparisons below must not dereference it.
        if (!sockets) continue;
        // The sizes must match before the loop, which indexes the expected list by the parsed
        // one's length. Sockets are compared in table order.
        ASSERT_EQ(sockets->size(), row.sockets.size()) << row.name;
        for (std::size_t i = 0; i < sockets->size(); ++i) {
            EXPECT_EQ((*sockets)[i].port, row.sockets[i].port) << row.name;
            EXPECT_EQ((*sockets)[i].reaches_loopback, row.sockets[i].reaches_loopback) << row.name;
            EXPECT_EQ((*sockets)[i].owner, row.sockets[i].owner) << row.name;
        }
    }
}

// One connection line: local and remote "address:port", state and uid.
std::string connection(std::string_view local, std::string_view remote, std::string_view state,
                       std::string_view uid) {
    // Unlike the listener line, the remote end is given too, since a connection is identified by
    // both of its ends.
    return "   1: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) +
           "        0 123457 1 0000000000000000 20 4 30 10 -1\n";
}

// The server end of our connection from 127.0.0.1:49152 (C000) to 127.0.0.1:49210 (C03A).
TEST(ServerEndOfConnection, Table) {
    constexpr std::uint32_t UID = 1000;
    // 12*4096 = 49152, written C000 in the rows.
    constexpr std::uint16_t CLIENT = 0xC000;
    const std::string v4 = "0100007F:";
    const std::string mapped = "0000000000000000FFFF00000100007F:";
    const std::string tcp = std::string(TCP_HEADER);
    const std::string tcp6 = std::string(TCP6_HEADER);
    struct Row {
        const char* name;
        std::string table;
        std::optional<ServerEnd> found;  // nothing: the table is refused
    };
    // A match needs the server's address and port as local, the client's as remote, and state 01.
    // NotFound means a readable table without such a row; nullopt means a table that could not be
    // read. If several rows match, another user's decides, as it does for listeners.
    const std::vector<Row> rows = {
        {"ours", tcp + connection(v4 + "C03A", v4 + "C000", "01", "1000"), ServerEnd::Ours},
        {"another user's", tcp + connection(v4 + "C03A", v4 + "C000", "01", "65534"),
         ServerEnd::OtherUser},
        {"ours in tcp6, mapped", tcp6 + connection(mapped + "C03A", mapped + "C000", "01", "1000"),
         ServerEnd::Ours},
        {"another user's in tcp6, mapped",
         tcp6 + connection(mapped + "C03A", mapped + "C000", "01", "0"), ServerEnd::OtherUser},
        // A TIME_WAIT row reads uid 0 whoever held it; a closing one is no live server end.
        {"time wait", tcp + connection(v4 + "C03A", v4 + "C000", "06", "1000"),
         ServerEnd::NotFound},
        {"close wait", tcp + connection(v4 + "C03A", v4 + "C000", "08", "1000"),
         ServerEnd::NotFound},
        {"syn received", tcp + connection(v4 + "C03A", v4 + "C000", "03", "1000"),
         ServerEnd::NotFound},
        // Our own end of the connection says nothing of the server's.
        {"only our client end", tcp + connection(v4 + "C000", v4 + "C03A", "01", "1000"),
         ServerEnd::NotFound},
        {"another client port", tcp + connection(v4 + "C03A", v4 + "C001", "01", "1000"),
         ServerEnd::NotFound},
        {"another server port", tcp + connection(v4 + "C03B", v4 + "C000", "01", "1000"),
         ServerEnd::NotFound},
        {"another local address", tcp + connection("0200007F:C03A", v4 + "C000", "01", "1000"),
         ServerEnd::NotFound},
        {"another remote address", tcp + connection(v4 + "C03A", "0101A8C0:C000", "01", "1000"),
         ServerEnd::NotFound},
        {"the listener alone", tcp + line("0100007F:C03A", "0A", "1000"), ServerEnd::NotFound},
        {"any address in tcp6",
         tcp6 + connection(std::string(32, '0') + ":C03A", mapped + "C000", "01", "1000"),
         ServerEnd::NotFound},
        {"ours beside another user's",
         tcp + connection(v4 + "C03A", v4 + "C000", "01", "1000") +
             connection(v4 + "C03A", v4 + "C000", "01", "65534"),
         ServerEnd::OtherUser},
        {"time wait beside ours",
         tcp + connection(v4 + "C03A", v4 + "C000", "06", "0") +
             connection(v4 + "C03A", v4 + "C000", "01", "1000"),
         ServerEnd::Ours},
        {"empty table", tcp, ServerEnd::NotFound},
        {"no header", connection(v4 + "C03A", v4 + "C000", "01", "1000"), std::nullopt},
        {"bad remote", tcp + connection(v4 + "C03A", "0100007F:PORT", "01", "1000"), std::nullopt},
        {"bad uid", tcp + connection(v4 + "C03A", v4 + "C000", "01", "root"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = find_loopback_server_end(row.table, PORT, CLIENT, UID);
        // An expected refusal ends the row here, because neither optional below has a value to
        // dereference.
        if (!row.found) {
            EXPECT_FALSE(found);
            continue;
        }
        // The streamed error() is evaluated only when the assertion fails, so it is not called on
        // a result that holds a value.
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, *row.found);
    }
}

// The system's own table: a listener of this process is the current user's, and a port nobody
// listens on is nobody's. Wine's table names no owning processes (real Windows always does):
// there the lookup fails as an unreadable table, and the start keeps its old behaviour.
TEST(LoopbackPortHolder, ListenerOfThisProcess) {
    // Declared outside the block so that the same port can be looked up again after the server is
    // destroyed.
    std::uint16_t port = 0;
    {
        test::LoopbackServer server({.answer = "x"});
        port = server.port();
        auto holder = loopback_port_holder(port);
        // Only this exact text skips the test; any other error reaches the assertion below and
        // fails it. The skip returns from the whole test, so the second lookup does not run
        // either.
        if (!holder && holder.error() == "the TCP listener table names no owning processes") {
            GTEST_SKIP() << holder.error();
        }
        ASSERT_TRUE(holder) << holder.error();
        EXPECT_EQ(*holder, PortHolder::CurrentUser);
    }
    // Must follow the end of the block: while the server exists, the port still has a holder.
    auto holder = loopback_port_holder(port);
    ASSERT_TRUE(holder) << holder.error();
    EXPECT_EQ(*holder, PortHolder::Nobody);
}

}  // namespace
}  // namespace norvanta::os
