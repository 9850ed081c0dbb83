// Linux only: the answer of the socket tables alone, which the owner check falls back on when the
// kernel offers no lookup of one socket by its ends.
#pragma once
#include <cstdint>

#include "os/socket_owner.h"

namespace norvanta::os {

// What /proc/net/tcp and /proc/net/tcp6 say of the server end of our connection from
// 127.0.0.1:`client_port` to 127.0.0.1:`server_port`, as find_loopback_server_end reads them.
[[nodiscard]] Result<ServerEnd> server_end_from_tables(std::uint16_t server_port,
                                                       std::uint16_t client_port);

}  // namespace norvanta::os
