// The portable half of the port-holder lookup: the decision, and the parser of the Linux socket
// tables (plain text, so it is tested on every platform).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "os/socket_owner.h"

namespace norvanta::os {
namespace {

constexpr std::string_view LISTEN_STATE = "0A";

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::uint32_t> decimal32(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The kernel prints each 32-bit word of an address as the number it is in memory, so the bytes
// come back in network order by copying the number's own bytes.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        const auto word = hex32(hex.substr(at, 8));
        if (!word) return std::nullopt;
        std::array<std::uint8_t, 4> four{};
        std::memcpy(four.data(), &*word, four.size());
        bytes.insert(bytes.end(), four.begin(), four.end());
    }
    return bytes;
}

bool reaches_ipv4_loopback(const std::vector<std::uint8_t>& address) {
    constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    constexpr std::array<std::uint8_t, 4> any{0, 0, 0, 0};
    auto is = [&](auto first, const auto& wanted) {
        return std::equal(wanted.begin(), wanted.end(), first);
    };
    if (address.size() == 4) return is(address.begin(), loopback) || is(address.begin(), any);
    // "::" takes IPv4 connections too unless the socket is IPv6-only, which the table does not
    // say; "::ffff:127.0.0.1" is the mapped form of the loopback address.
    const bool all_zero =
        std::all_of(address.begin(), address.end(), [](auto b) { return b == 0; });
    const bool mapped_prefix =
        std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
        address[10] == 0xFF && address[11] == 0xFF;
    return all_zero || (mapped_prefix && is(address.begin() + 12, loopback));
}

}  // namespace

PortHolder decide_port_holder(std::span<const ListeningSocket> sockets, std::uint16_t port) {
    bool ours = false;
    for (const auto& socket : sockets) {
        if (socket.port != port || !socket.reaches_loopback) continue;
        if (socket.owner != SocketOwner::CurrentUser) return PortHolder::OtherUser;
        ours = true;
    }
    return ours ? PortHolder::CurrentUser : PortHolder::Nobody;
}

namespace {

// One row of a /proc/net/tcp table, as far as the owner checks read it.
struct TableRow {
    std::vector<std::uint8_t> local_address;
    std::uint16_t local_port = 0;
    std::vector<std::uint8_t> remote_address;
    std::uint16_t remote_port = 0;
    std::string_view state;  // two hex digits: "01" ESTABLISHED, "0A" LISTEN, "06" TIME_WAIT
    std::uint32_t uid = 0;
};

std::optional<std::pair<std::vector<std::uint8_t>, std::uint16_t>> endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
    auto address = address_bytes(text.substr(0, colon));
    const auto port = hex32(text.substr(colon + 1));
    if (!address || !port) return std::nullopt;
    return std::pair{std::move(*address), static_cast<std::uint16_t>(*port)};
}

// Every row of `table`, handed to `take`; fails on a format this program does not know.
template <class Take>
Status for_each_row(std::string_view table, Take take) {
    const auto unknown = [] {
        return std::unexpected(
            std::string("the socket table has a format this program does not know"));
    };
    bool header = true;
    while (!table.empty()) {
        const auto end = std::min(table.find('\n'), table.size());
        const auto line = table.substr(0, end);
        table.remove_prefix(std::min(end + 1, table.size()));
        const auto words = words_of(line);
        if (header) {
            // "sl local_address rem_address st tx_queue rx_queue tr tm->when retrnsmt uid ..."
            if (words.size() < 10 || words[0] != "sl" || words[1] != "local_address" ||
                words[3] != "st" || words[9] != "uid") {
                return unknown();
            }
            header = false;
            continue;
        }
        if (words.empty()) continue;
        // "0: 0100007F:C03A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 ..."
        if (words.size() < 8 || !words[0].ends_with(':')) return unknown();
        auto local = endpoint(words[1]);
        auto remote = endpoint(words[2]);
        const auto owner = decimal32(words[7]);
        if (!local || !remote || !owner || words[3].size() != 2 || !hex32(words[3])) {
            return unknown();
        }
        take(TableRow{std::move(local->first), local->second, std::move(remote->first),
                      remote->second, words[3], *owner});
    }
    if (header) return unknown();
    return {};
}

// 127.0.0.1 itself, or mapped into IPv6 (::ffff:127.0.0.1); not the any address.
bool is_ipv4_loopback(const std::vector<std::uint8_t>& address) {
    constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    if (address.size() == 4) return std::equal(loopback.begin(), loopback.end(), address.begin());
    return std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
           address[10] == 0xFF && address[11] == 0xFF &&
           std::equal(loopback.begin(), loopback.end(), address.begin() + 12);
}

constexpr std::string_view ESTABLISHED_STATE = "01";

}  // namespace

Result<std::vector<ListeningSocket>> parse_proc_net_tcp(std::string_view table, std::uint32_t uid) {
    std::vector<ListeningSocket> sockets;
    auto read = for_each_row(table, [&](const TableRow& row) {
        if (row.state != LISTEN_STATE) return;
        sockets.push_back({row.local_port, reaches_ipv4_loopback(row.local_address),
                           row.uid == uid ? SocketOwner::CurrentUser : SocketOwner::OtherUser});
    });
    if (!read) return std::unexpected(read.error());
    return sockets;
}

Result<ServerEnd> find_loopback_server_end(std::string_view table, std::uint16_t server_port,
                                           std::uint16_t client_port, std::uint32_t uid) {
    ServerEnd found = ServerEnd::NotFound;
    auto read = for_each_row(table, [&](const TableRow& row) {
        if (row.state != ESTABLISHED_STATE || row.local_port != server_port ||
            row.remote_port != client_port || !is_ipv4_loopback(row.local_address) ||
            !is_ipv4_loopback(row.remote_address)) {
            return;
        }
        // Two live rows for one pair of ends cannot both be ours to trust: any stranger wins.
        if (row.uid != uid) {
            found = ServerEnd::OtherUser;
        } else if (found == ServerEnd::NotFound) {
            found = ServerEnd::Ours;
        }
    });
    if (!read) return std::unexpected(read.error());
    return found;
}

}  // namespace norvanta::os
