// Whose program holds the server end of one of our own loopback connections, decided from a
// row-per-connection table of the kind Windows keeps (GetExtendedTcpTable with the owning
// processes). Kept portable and pure so that every platform's tests cover the decision; the
// lookup of the table and of each process's user lives in socket_owner_win.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "os/error.h"
#include "os/socket_owner.h"

namespace norvanta::os {

// One TCP connection end of the system's table: IPv4 addresses and ports in host order, and the
// process that owns the socket. A dual-stack socket's connection from an IPv4 peer, which the
// system lists among the IPv6 rows with mapped addresses, comes here in its IPv4 form.
struct TcpConnectionRow {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
    bool established = false;
    std::uint32_t pid = 0;
};

// Whether the server end of our connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`server_port` belongs to the current user. Only a positive answer passes: `rows`
// must hold exactly one ESTABLISHED row with local 127.0.0.1:`server_port` and remote
// 127.0.0.1:`client_port`, and `owner_of` must name its process the current user's. No such
// row, a row in another state, two rows, another user's or an unreadable process all fail, with
// a text that says which. `owner_of` is asked about that one row's process only. Pure.
[[nodiscard]] Status decide_connection_owner(
    std::span<const TcpConnectionRow> rows, std::uint16_t server_port, std::uint16_t client_port,
    const std::function<SocketOwner(std::uint32_t pid)>& owner_of);

}  // namespace norvanta::os
