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

}  // namespace norvanta::os
