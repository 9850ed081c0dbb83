// Linux only: the answer of the socket tables alone, which the owner check falls back on when the
// kernel offers no lookup of one socket by its ends.
#pragma once
#include <cstdint>
#include <optional>

#include "os/socket_owner.h"

namespace norvanta::os {

// What /proc/net/tcp and /proc/net/tcp6 say of the server end of our connection from
// 127.0.0.1:`client_port` to 127.0.0.1:`server_port`, as find_loopback_server_end reads them.
[[nodiscard]] Result<ServerEnd> server_end_from_tables(std::uint16_t server_port,
                                                       std::uint16_t client_port);

// The kernel's own lookup of that server end (sock_diag, by the connection's four ends, plain or
// mapped into IPv6). Nothing when the kernel refuses the lookup. The kernel's NotFound also
// stands for a lookup it lacks, so only Ours and OtherUser are final.
[[nodiscard]] std::optional<ServerEnd> server_end_from_kernel(std::uint16_t server_port,
                                                              std::uint16_t client_port);

}  // namespace norvanta::os
