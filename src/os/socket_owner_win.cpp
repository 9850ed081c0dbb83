// The port holder and the owner of one connection on Windows: the TCP tables name each socket's
// owning process, whose token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <iphlpapi.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/connection_owner.h"
#include "os/socket_owner.h"

// Builds made for the Windows tests (the NORVANTA_TEST_PORT_OWNER build setting) take the owner of
// every socket from the environment variable of the same name: Wine's tables name no owning
// processes, so the real shell could never trust its own agent there. Release builds never read
// it.
#ifndef NORVANTA_TEST_PORT_OWNER_FROM_ENV
#define NORVANTA_TEST_PORT_OWNER_FROM_ENV 0
#endif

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

// "self" or "other" in NORVANTA_TEST_PORT_OWNER, in a test build; nothing otherwise. "@<file>"
// names a file whose first word says it, so that a test can change the owner while the program
// runs (the agent port taken over after a crash). Read at every lookup.
std::optional<SocketOwner> owner_told_by_test() {
    if constexpr (NORVANTA_TEST_PORT_OWNER_FROM_ENV == 0) {
        return std::nullopt;
    } else {
        wchar_t value[MAX_PATH] = {};
        const DWORD n = ::GetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER", value, MAX_PATH);
        std::wstring told(value, n < MAX_PATH ? n : 0);
        if (told.starts_with(L"@")) {
            HANDLE raw = ::CreateFileW(told.c_str() + 1, GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
            const Handle file(raw);
            char text[16] = {};
            DWORD read = 0;
            if (!::ReadFile(file.get(), text, sizeof text - 1, &read, nullptr)) {
                return std::nullopt;
            }
            told.assign(text, text + std::strlen(text));
            while (!told.empty() && std::iswspace(told.back())) told.pop_back();
        }
        if (told == L"self") return SocketOwner::CurrentUser;
        if (told == L"other") return SocketOwner::OtherUser;
        return std::nullopt;
    }
}

// One table of GetExtendedTcpTable; the buffer grows until the table fits.
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto size = static_cast<DWORD>(buffer.size());
        const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            return std::unexpected(system_error_text(static_cast<int>(rc)));
        }
        buffer.resize(static_cast<std::size_t>(size) + 4096);
    }
    return std::unexpected(std::string("the TCP table kept growing"));
}

Result<std::vector<unsigned char>> listener_table(ULONG family) {
    return tcp_table(family, TCP_TABLE_OWNER_PID_LISTENER);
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

// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), in host order.
std::optional<std::uint32_t> mapped_v4(const UCHAR (&address)[16]) {
    for (int i = 0; i < 10; ++i) {
        if (address[i] != 0) return std::nullopt;
    }
    if (address[10] != 0xFF || address[11] != 0xFF) return std::nullopt;
    return (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) |
           (std::uint32_t{address[14]} << 8) | std::uint32_t{address[15]};
}

// No process on Windows has the id 0 (the idle process owns no socket): a table that names it
// does not know its owners (Wine's does not), which is an unreadable table, not another user.
constexpr std::string_view NO_OWNERS = "the TCP listener table names no owning processes";

}  // namespace

Result<PortHolder> loopback_port_holder(std::uint16_t port) {
    auto ours = token_user(::GetCurrentProcess());
    const auto told = owner_told_by_test();
    const auto owner = [&](DWORD pid) { return told ? *told : owner_of(pid, ours); };
    std::vector<ListeningSocket> sockets;

    auto v4 = listener_table(AF_INET);
    if (!v4) return std::unexpected(v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const auto& row = table4->table[i];
        if (port_of(row.dwLocalPort) != port) continue;
        if (row.dwOwningPid == 0 && !told) return std::unexpected(std::string(NO_OWNERS));
        const DWORD address = ::ntohl(row.dwLocalAddr);
        sockets.push_back(
            {port, address == INADDR_LOOPBACK || address == INADDR_ANY, owner(row.dwOwningPid)});
    }

    // A system without IPv6 has no such table; that hides nothing.
    if (auto v6 = listener_table(AF_INET6)) {
        const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const auto& row = table6->table[i];
            if (port_of(row.dwLocalPort) != port) continue;
            if (row.dwOwningPid == 0 && !told) return std::unexpected(std::string(NO_OWNERS));
            sockets.push_back({port, reaches_loopback_v6(row.ucLocalAddr), owner(row.dwOwningPid)});
        }
    }
    return decide_port_holder(sockets, port);
}

Status verify_loopback_server_owner(std::uint16_t server_port, std::uint16_t client_port) {
    std::vector<TcpConnectionRow> rows;
    auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (!v4) return std::unexpected("the TCP connection table cannot be read: " + v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const auto& row = table4->table[i];
        if (port_of(row.dwLocalPort) != server_port) continue;
        rows.push_back({::ntohl(row.dwLocalAddr), port_of(row.dwLocalPort),
                        ::ntohl(row.dwRemoteAddr), port_of(row.dwRemotePort),
                        row.dwState == static_cast<DWORD>(MIB_TCP_STATE_ESTAB), row.dwOwningPid});
    }
    // A dual-stack listener's connections from IPv4 peers are IPv6 rows with mapped addresses.
    // A system without IPv6 has no such table, which hides nothing.
    if (auto v6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS)) {
        const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const auto& row = table6->table[i];
            if (port_of(row.dwLocalPort) != server_port) continue;
            const auto local = mapped_v4(row.ucLocalAddr);
            const auto remote = mapped_v4(row.ucRemoteAddr);
            if (!local || !remote) continue;
            rows.push_back({*local, port_of(row.dwLocalPort), *remote, port_of(row.dwRemotePort),
                            row.dwState == static_cast<DWORD>(MIB_TCP_STATE_ESTAB),
                            row.dwOwningPid});
        }
    }
    auto ours = token_user(::GetCurrentProcess());
    const auto told = owner_told_by_test();
    return decide_connection_owner(rows, server_port, client_port, [&](std::uint32_t pid) {
        if (told) return *told;
        // Process 0 owns no socket: a table that names it knows no owners.
        if (pid == 0) return SocketOwner::Unreadable;
        return owner_of(pid, ours);
    });
}

}  // namespace norvanta::os
