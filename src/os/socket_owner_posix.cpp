// The port holder on Linux: the kernel's socket tables, which name each socket's owning uid.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "os/socket_owner.h"

namespace norvanta::os {
namespace {

// The whole file, or nothing when it does not exist. /proc files report no size, so they are
// read to their end.
Result<std::optional<std::string>> read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<std::string>{};  // no IPv6 in this kernel
        return std::unexpected(std::string("could not read ") + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::optional<std::string>(text.str());
}

}  // namespace

Result<PortHolder> loopback_port_holder(std::uint16_t port) {
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    std::vector<ListeningSocket> sockets;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto table = read_table(path);
        if (!table) return std::unexpected(table.error());
        if (!*table) {
            if (std::string_view(path) == "/proc/net/tcp") {
                return std::unexpected(std::string("could not read /proc/net/tcp"));
            }
            continue;
        }
        auto parsed = parse_proc_net_tcp(**table, uid);
        if (!parsed) return std::unexpected(std::string(path) + ": " + parsed.error());
        sockets.insert(sockets.end(), parsed->begin(), parsed->end());
    }
    return decide_port_holder(sockets, port);
}

namespace {

Result<ServerEnd> look_up_server_end(std::uint16_t server_port, std::uint16_t client_port) {
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    // The kernel files an accepted connection under the family of its listening socket: a
    // dual-stack listener's connections sit in tcp6, mapped.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto table = read_table(path);
        if (!table) return std::unexpected(table.error());
        if (!*table) continue;
        auto found = find_loopback_server_end(**table, server_port, client_port, uid);
        if (!found) return std::unexpected(std::string(path) + ": " + found.error());
        if (*found != ServerEnd::NotFound) return *found;
    }
    return ServerEnd::NotFound;
}

}  // namespace

Status verify_loopback_server_owner(std::uint16_t server_port, std::uint16_t client_port) {
    // The server's half of a loopback handshake may trail our connect by a moment.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) ::usleep(2000);
        auto found = look_up_server_end(server_port, client_port);
        if (!found) return std::unexpected(found.error());
        if (*found == ServerEnd::Ours) return {};
        if (*found == ServerEnd::OtherUser) {
            return std::unexpected(
                std::string("the server end of the connection belongs to another user"));
        }
    }
    return std::unexpected(
        std::string("the server end of the connection is not in the socket table"));
}

}  // namespace norvanta::os
