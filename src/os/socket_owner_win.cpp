// The port holder on Windows: the TCP listener tables name each socket's owning process, whose
// token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <iphlpapi.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/socket_owner.h"

namespace norvanta::os {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID in a process token, as the bytes GetTokenInformation fills.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// A standard user may not open another account's process: its socket counts as another
// user's, as does any process whose token cannot be read.
SocketOwner owner_of(DWORD pid, std::vector<unsigned char>& ours) {
    if (pid == ::GetCurrentProcessId()) return SocketOwner::CurrentUser;
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return SocketOwner::Unreadable;
    auto theirs = token_user(process.get());
    if (theirs.empty() || ours.empty()) return SocketOwner::Unreadable;
    return ::EqualSid(sid_of(theirs), sid_of(ours)) ? SocketOwner::CurrentUser
                                                    : SocketOwner::OtherUser;
}

// One listener table of GetExtendedTcpTable; the buffer grows until the table fits.
Result<std::vector<unsigned char>> listener_table(ULONG family) {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto size = static_cast<DWORD>(buffer.size());
        const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            return std::unexpected(system_error_text(static_cast<int>(rc)));
        }
        buffer.resize(static_cast<std::size_t>(size) + 4096);
    }
    return std::unexpected(std::string("the TCP listener table kept growing"));
}

std::uint16_t port_of(DWORD network_order) {
    return ::ntohs(static_cast<u_short>(network_order));
}

bool reaches_loopback_v6(const UCHAR (&address)[16]) {
    bool all_zero = true;
    for (UCHAR b : address) all_zero = all_zero && b == 0;
    bool mapped_loopback = address[10] == 0xFF && address[11] == 0xFF && address[12] == 127 &&
                           address[13] == 0 && address[14] == 0 && address[15] == 1;
    for (int i = 0; i < 10; ++i) mapped_loopback = mapped_loopback && address[i] == 0;
    return all_zero || mapped_loopback;
}

// No process on Windows has the id 0 (the idle process owns no socket): a table that names it
// does not know its owners (Wine's does not), which is an unreadable table, not another user.
constexpr std::string_view NO_OWNERS = "the TCP listener table names no owning processes";

}  // namespace

Result<PortHolder> loopback_port_holder(std::uint16_t port) {
    auto ours = token_user(::GetCurrentProcess());
    std::vector<ListeningSocket> sockets;

    auto v4 = listener_table(AF_INET);
    if (!v4) return std::unexpected(v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const auto& row = table4->table[i];
        if (port_of(row.dwLocalPort) != port) continue;
        if (row.dwOwningPid == 0) return std::unexpected(std::string(NO_OWNERS));
        const DWORD address = ::ntohl(row.dwLocalAddr);
        sockets.push_back({port, address == INADDR_LOOPBACK || address == INADDR_ANY,
                           owner_of(row.dwOwningPid, ours)});
    }

    // A system without IPv6 has no such table; that hides nothing.
    if (auto v6 = listener_table(AF_INET6)) {
        const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const auto& row = table6->table[i];
            if (port_of(row.dwLocalPort) != port) continue;
            if (row.dwOwningPid == 0) return std::unexpected(std::string(NO_OWNERS));
            sockets.push_back(
                {port, reaches_loopback_v6(row.ucLocalAddr), owner_of(row.dwOwningPid, ours)});
        }
    }
    return decide_port_holder(sockets, port);
}

}  // namespace norvanta::os
