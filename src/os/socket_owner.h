// Who holds a TCP port on the loopback interface, read from the system's table of listening
// sockets. On a machine with several accounts another user's program may bind a port first;
// a peer that merely answers on it proves nothing about whose it is.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace norvanta::os {

enum class PortHolder { Nobody, CurrentUser, OtherUser };

// The owner of one listening socket, as far as this user can tell. A socket whose owner cannot
// be read (on Windows, a process of another account that a standard user may not open) is
// Unreadable, and counts as another user's.
enum class SocketOwner { CurrentUser, OtherUser, Unreadable };

struct ListeningSocket {
    std::uint16_t port = 0;
    // Bound to 127.0.0.1 or to the any address (IPv4, IPv6, or 127.0.0.1 mapped into IPv6): a
    // socket that takes connections to 127.0.0.1.
    bool reaches_loopback = false;
    SocketOwner owner = SocketOwner::Unreadable;
};

// Who holds `port` for connections to 127.0.0.1: another user when any such socket is not
// provably ours, else the current user when one is, else nobody. Pure.
[[nodiscard]] PortHolder decide_port_holder(std::span<const ListeningSocket> sockets,
                                            std::uint16_t port);

// The listening sockets of one Linux /proc/net/tcp or /proc/net/tcp6 table, each owned by the
// current user when its uid is `uid`. Fails on a table of a format it does not know. Pure.
[[nodiscard]] Result<std::vector<ListeningSocket>> parse_proc_net_tcp(std::string_view table,
                                                                      std::uint32_t uid);

// What one Linux /proc/net/tcp or /proc/net/tcp6 table says of the server end of our connection
// from 127.0.0.1:`client_port` to 127.0.0.1:`server_port` (IPv4, or mapped into IPv6): Ours only
// for an ESTABLISHED row with local 127.0.0.1:`server_port`, remote 127.0.0.1:`client_port` and
// the uid `uid`. A TIME_WAIT row reads uid 0, and no other state is a live server end, so such
// rows are passed over. Fails on a table of a format it does not know. Pure.
enum class ServerEnd { Ours, OtherUser, NotFound };
[[nodiscard]] Result<ServerEnd> find_loopback_server_end(std::string_view table,
                                                         std::uint16_t server_port,
                                                         std::uint16_t client_port,
                                                         std::uint32_t uid);

// Who holds `port` on the loopback now. Fails when the system's socket table cannot be read.
[[nodiscard]] Result<PortHolder> loopback_port_holder(std::uint16_t port);

// Whether the server end of one of our own connections, the one from 127.0.0.1:`client_port`
// to 127.0.0.1:`server_port`, belongs to the current user. Only a positive answer passes: the
// system's table must hold that connection ESTABLISHED, seen from the server's side, owned by
// this user. Anything else (no such row, another owner, an unreadable table or process) is an
// error whose text says why, for the log. Call it after connect and before sending a byte.
[[nodiscard]] Status verify_loopback_server_owner(std::uint16_t server_port,
                                                  std::uint16_t client_port);

}  // namespace norvanta::os
