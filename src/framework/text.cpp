#include "framework/text.h"

namespace norvanta::framework::detail {

std::string fill_parts(std::string_view pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto mark = pattern.find("{}", at);
        if (mark == std::string_view::npos || next == values.end()) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, mark - at));
        out.append(*next++);
        at = mark + 2;
    }
    return out;
}

}  // namespace norvanta::framework::detail

namespace norvanta::framework {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

UriParts split_uri(std::string_view uri) {
    UriParts parts;
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return parts;
    const auto rest = uri.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    // A bracketed IPv6 literal holds colons of its own.
    std::size_t host_end = 0;
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) host_end = authority.size();
    }
    if (const auto colon = authority.find(':', host_end); colon != std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        int port = digits.empty() ? -1 : 0;
        for (char c : digits) {
            if (c < '0' || c > '9' || port * 10 + (c - '0') > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + (c - '0');
        }
        parts.port = port;
        authority = authority.substr(0, colon);
    }
    parts.host = std::string(authority);
    if (authority_end == std::string_view::npos) return parts;
    const auto path = rest.substr(authority_end);
    parts.path = percent_decode(path.substr(0, path.find_first_of("?#")));
    return parts;
}

}  // namespace norvanta::framework
