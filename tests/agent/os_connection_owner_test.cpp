// The owner check of one loopback connection, decided over a table of connection rows as Windows
// lists them: only the server's ESTABLISHED end of that very connection, owned by a process of
// this user, passes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/connection_owner.h"

namespace norvanta::os {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;
constexpr std::uint16_t SERVER = 49210;
constexpr std::uint16_t CLIENT = 51000;
constexpr std::uint32_t OURS = 100;        // a process of this user
constexpr std::uint32_t THEIRS = 200;      // a process of another user
constexpr std::uint32_t UNREADABLE = 300;  // a process that cannot be opened

SocketOwner owner_of(std::uint32_t pid) {
    if (pid == OURS) return SocketOwner::CurrentUser;
    if (pid == THEIRS) return SocketOwner::OtherUser;
    return SocketOwner::Unreadable;
}

// The server's end of a connection from `client` to `server`.
TcpConnectionRow server_end(std::uint32_t pid, bool established = true,
                            std::uint16_t client = CLIENT, std::uint16_t server = SERVER) {
    return {LOOPBACK, server, LOOPBACK, client, established, pid};
}

// Our own end of the same connection.
TcpConnectionRow client_end(std::uint32_t pid) {
    return {LOOPBACK, CLIENT, LOOPBACK, SERVER, true, pid};
}

TEST(ConnectionOwnerDecision, Table) {
    struct Row {
        const char* name;
        std::vector<TcpConnectionRow> rows;
        std::optional<std::string> error;  // nothing: passes
    };
    const std::string connection = "the connection from 127.0.0.1:51000 to 127.0.0.1:49210";
    const std::string other_user = "127.0.0.1:49210 is held by a program of another user";
    const std::vector<Row> cases = {
        {"our agent", {client_end(OURS), server_end(OURS)}, std::nullopt},
        {"another user's program", {client_end(OURS), server_end(THEIRS)}, other_user},
        {"a process that cannot be opened",
         {server_end(UNREADABLE)},
         "the owner of 127.0.0.1:49210 (process 300) cannot be read"},
        {"a table that names no owner",
         {server_end(0)},
         "the owner of 127.0.0.1:49210 (process 0) cannot be read"},
        {"empty table", {}, connection + " is not in the TCP connection table"},
        {"our own end alone is not the server's",
         {client_end(OURS)},
         connection + " is not in the TCP connection table"},
        {"another connection of ours to the port proves nothing about this one",
         {server_end(OURS, true, CLIENT + 1)},
         connection + " is not in the TCP connection table"},
        {"the same ports on another local address",
         {{0x7F000002, SERVER, LOOPBACK, CLIENT, true, OURS}},
         connection + " is not in the TCP connection table"},
        {"the same ports from another remote address",
         {{LOOPBACK, SERVER, 0x0A000001, CLIENT, true, OURS}},
         connection + " is not in the TCP connection table"},
        {"closing or closed (TIME_WAIT)",
         {server_end(0, false)},
         connection + " is no longer established"},
        {"a closed end of an earlier connection beside the live one",
         {server_end(0, false), server_end(OURS)},
         std::nullopt},
        {"another user's live end beside an earlier one of ours",
         {server_end(OURS, false), server_end(THEIRS)},
         other_user},
        {"another user's connections to other clients do not matter",
         {server_end(THEIRS, true, CLIENT + 1), server_end(OURS)},
         std::nullopt},
        {"two live rows for one connection",
         {server_end(OURS), server_end(OURS)},
         connection + " is in the TCP connection table more than once"},
    };
    for (const auto& row : cases) {
        std::vector<std::uint32_t> asked;
        const auto decided =
            decide_connection_owner(row.rows, SERVER, CLIENT, [&](std::uint32_t pid) {
                asked.push_back(pid);
                return owner_of(pid);
            });
        if (row.error) {
            ASSERT_FALSE(decided) << row.name;
            EXPECT_EQ(decided.error(), *row.error) << row.name;
        } else {
            EXPECT_TRUE(decided) << row.name << ": " << decided.error();
        }
        // Only the process of the one row found is looked at: opening every process of the
        // table would be slow and would ask the system about strangers.
        EXPECT_LE(asked.size(), 1u) << row.name;
    }
}

}  // namespace
}  // namespace norvanta::os
