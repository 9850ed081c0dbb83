// Small text helpers: the toolchain's standard library has no std::format yet.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::framework {

namespace detail {
inline std::string to_text(std::string_view value) {
    return std::string(value);
}
inline std::string to_text(const char* value) {
    return value ? value : "";
}
inline std::string to_text(const std::string& value) {
    return value;
}
template <std::integral T>
std::string to_text(T value) {
    return std::to_string(value);
}
std::string fill_parts(std::string_view pattern, std::initializer_list<std::string> values);
}  // namespace detail

// Replaces each "{}" of `pattern`, in order, with the next value. Extra "{}" stay as they are.
template <class... Args>
[[nodiscard]] std::string fill(std::string_view pattern, const Args&... args) {
    return detail::fill_parts(pattern, {detail::to_text(args)...});
}

// `text` with each "%" followed by two hex digits replaced by the byte they name; any other "%"
// stays as written. Pure.
[[nodiscard]] std::string percent_decode(std::string_view text);

// `url` in the form it may be handed to another program (a browser's command line, an HTTP
// client): every byte outside RFC 3986's characters (unreserved, reserved and "%") written as
// "%XX" with upper-case hex digits, as a browser would; a "%" that starts two hex digits kept, so
// nothing is encoded twice, and any other "%" written as "%25". Nothing when `url` holds a control
// character (below 0x20, or 0x7F), which no address may carry. Pure.
[[nodiscard]] std::optional<std::string> encode_url(std::string_view url);

// The parts of an absolute "scheme://[user@]host[:port]/path[?query][#fragment]" address by
// which a request for the application's own files is judged. `port` is -1 when none is written
// (or it is empty) and 0 when what is written is no port number, which no address of ours has.
// The path is percent-decoded; an escape that is not two hex digits stays as written.
struct UriParts {
    std::string host;
    int port = -1;
    bool has_userinfo = false;
    std::string path;
};

// Splits `uri`; an address without "://" yields empty parts. Pure.
[[nodiscard]] UriParts split_uri(std::string_view uri);

// Whether the path of `uri`, as written (never decoded), is `prefix` itself or lies under it
// ("/agent", "/agent/status", "/agent?x"; not "/agents", nor "/agent%2Fstatus"). Pure.
[[nodiscard]] bool uri_path_under(std::string_view uri, std::string_view prefix);

}  // namespace norvanta::framework
