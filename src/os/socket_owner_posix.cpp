// The port holder on Linux: the kernel's socket tables, which name each socket's owning uid.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "os/socket_owner_posix.h"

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

Result<ServerEnd> server_end_from_tables(std::uint16_t server_port, std::uint16_t client_port) {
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

namespace {

// An open file descriptor, closed when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The kernel's own lookup of one socket by its four ends (sock_diag, without a dump): a hash
// lookup, where reading the tables costs a line for every socket of the machine, TIME_WAIT ones
// included, and an agent that closes each connection leaves many of those. Nothing when the
// kernel refuses the lookup.
std::optional<ServerEnd> ask_kernel(int family, std::uint16_t server_port,
                                    std::uint16_t client_port) {
    Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    // Seen from the server's side: its own end is 127.0.0.1:server_port.
    id.idiag_sport = htons(server_port);
    id.idiag_dport = htons(client_port);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) {
        id.idiag_src[0] = id.idiag_dst[0] = loopback;
    } else {
        // 127.0.0.1 mapped into IPv6, as a dual-stack listener's connections carry it.
        for (auto* address : {id.idiag_src, id.idiag_dst}) {
            address[2] = htonl(0xFFFF);
            address[3] = loopback;
        }
    }
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = ::recv(diag.fd, reply, sizeof reply, 0);
    if (got <= 0) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(got))) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // No such socket (or no lookup for this family: the kernel says both alike).
        if (error->error == -ENOENT) return ServerEnd::NotFound;
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The lookup falls back to a listener of the port; only the connection itself counts, and
    // only while ESTABLISHED (a TIME_WAIT entry names uid 0).
    if (found->idiag_state != TCP_ESTABLISHED || ntohs(found->id.idiag_sport) != server_port ||
        ntohs(found->id.idiag_dport) != client_port) {
        return ServerEnd::NotFound;
    }
    return found->idiag_uid == static_cast<std::uint32_t>(::geteuid()) ? ServerEnd::Ours
                                                                       : ServerEnd::OtherUser;
}

}  // namespace

std::optional<ServerEnd> server_end_from_kernel(std::uint16_t server_port,
                                                std::uint16_t client_port) {
    std::optional<ServerEnd> answer;
    for (int family : {AF_INET, AF_INET6}) {
        auto found = ask_kernel(family, server_port, client_port);
        if (!found) continue;
        if (*found != ServerEnd::NotFound) return found;
        answer = found;
    }
    return answer;
}

namespace {

Result<ServerEnd> look_up_server_end(std::uint16_t server_port, std::uint16_t client_port) {
    // The kernel names a missing lookup handler and a missing socket alike (ENOENT), so only its
    // positive answers are taken as final; anything else is asked of the tables too. That costs
    // a table read only on the way to a refusal.
    if (auto found = server_end_from_kernel(server_port, client_port);
        found && *found != ServerEnd::NotFound) {
        return *found;
    }
    return server_end_from_tables(server_port, client_port);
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
