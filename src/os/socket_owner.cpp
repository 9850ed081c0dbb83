// The portable half of the port-holder lookup: the decision, and the parser of the Linux socket
// tables (plain text, so it is tested on every platform).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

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

Result<std::vector<ListeningSocket>> parse_proc_net_tcp(std::string_view table, std::uint32_t uid) {
    const auto unknown = [] {
        return std::unexpected(
            std::string("the socket table has a format this program does not know"));
    };
    std::vector<ListeningSocket> sockets;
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
        const auto local = words[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) return unknown();
        const auto address = address_bytes(local.substr(0, colon));
        const auto port =
            local.size() - colon - 1 == 4 ? hex32(local.substr(colon + 1)) : std::nullopt;
        const auto owner = decimal32(words[7]);
        if (!address || !port || !owner || words[3].size() != 2 || !hex32(words[3])) {
            return unknown();
        }
        if (words[3] != LISTEN_STATE) continue;
        sockets.push_back({static_cast<std::uint16_t>(*port), reaches_ipv4_loopback(*address),
                           *owner == uid ? SocketOwner::CurrentUser : SocketOwner::OtherUser});
    }
    if (header) return unknown();
    return sockets;
}

}  // namespace norvanta::os
