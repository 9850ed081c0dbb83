// The decision over a connection table's rows; see connection_owner.h.
#include "os/connection_owner.h"

#include <string>

namespace norvanta::os {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1

std::string endpoint(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

Status decide_connection_owner(std::span<const TcpConnectionRow> rows, std::uint16_t server_port,
                               std::uint16_t client_port,
                               const std::function<SocketOwner(std::uint32_t pid)>& owner_of) {
    const std::string connection =
        "the connection from " + endpoint(client_port) + " to " + endpoint(server_port);
    const TcpConnectionRow* found = nullptr;
    int established = 0;
    bool other_state = false;
    for (const auto& row : rows) {
        // The server's end: its local side is the port we connected to, its remote side is us.
        if (row.local_address != LOOPBACK || row.local_port != server_port ||
            row.remote_address != LOOPBACK || row.remote_port != client_port) {
            continue;
        }
        if (!row.established) {
            // A closing or closed end (TIME_WAIT) is owned by nobody in particular; it says
            // nothing about who holds the port now.
            other_state = true;
            continue;
        }
        ++established;
        found = &row;
    }
    if (established == 0) {
        return std::unexpected(connection + (other_state ? " is no longer established"
                                                         : " is not in the TCP connection table"));
    }
    if (established > 1) {
        return std::unexpected(connection + " is in the TCP connection table more than once");
    }
    switch (owner_of(found->pid)) {
        case SocketOwner::CurrentUser:
            return {};
        case SocketOwner::OtherUser:
            return std::unexpected(endpoint(server_port) + " is held by a program of another user");
        case SocketOwner::Unreadable:
            break;
    }
    return std::unexpected("the owner of " + endpoint(server_port) + " (process " +
                           std::to_string(found->pid) + ") cannot be read");
}

}  // namespace norvanta::os
