/*
 * Small text helpers: filling "{}" patterns, percent-encoding and decoding, and taking URIs apart.
 * They keep no state and work on bytes, without checking that the text is valid UTF-8. The URI
 * functions look for "://" first, then take the authority as everything up to the next slash,
 * question mark or hash.
 */
#include "framework/text.h"

namespace norvanta::framework::detail {

std::string fill_parts(std::string_view pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto mark = pattern.find("{}", at);
        // With no value left, the rest is copied as it stands, "{}" included: "{} of {}" with the
        // single value 3 gives "3 of {}". Surplus values are dropped.
        if (mark == std::string_view::npos || next == values.end()) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, mark - at));
        // The search resumes in the pattern, never in the inserted value, so a value containing
        // "{}" is not filled again.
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

// RFC 3986: unreserved, gen-delims and sub-delims.
bool is_url_character(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> encode_url(std::string_view url) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up give valid indexes into HEX where char is signed.
        const auto byte = static_cast<unsigned char>(url[i]);
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        // An escape already present is kept, so encoding twice changes nothing more. A stray
        // percent sign is itself escaped: "100%" becomes "100%25", while "%20" stays.
        const bool escape = url[i] == '%' && i + 2 < url.size() && hex_value(url[i + 1]) >= 0 &&
                            hex_value(url[i + 2]) >= 0;
        if (escape || is_url_character(url[i])) {
            out.push_back(url[i]);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // One pass only: "%2541" gives "%41", not "A". Malformed escapes are copied unchanged,
            // and a plus sign stays a plus.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

UriParts split_uri(std::string_view uri) {
    UriParts parts;
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return parts;
    const auto rest = uri.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // The last @ ends the user information, so in "a@b@host" the host is "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    // A bracketed IPv6 literal holds colons of its own.
    std::size_t host_end = 0;
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        // Without a closing bracket the whole authority becomes the host, and no port is looked
        // for.
        if (host_end == std::string_view::npos) host_end = authority.size();
    }
    if (const auto colon = authority.find(':', host_end); colon != std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        // Nothing after the colon gives -1; a non-digit or a number above 65535 gives 0. The limit
        // is tested before each digit is added, so a long run of digits cannot overflow.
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
    // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the
    // path.
    parts.path = percent_decode(path.substr(0, path.find_first_of("?#")));
    return parts;
}

bool uri_path_under(std::string_view uri, std::string_view prefix) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || prefix.empty()) return false;
    auto rest = uri.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) return false;
    rest.remove_prefix(authority_end);
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    // The prefix must end at a segment boundary: "/app" matches "/app", "/app/x" and "/app?x" but
    // not "/apple". The path is compared undecoded.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace norvanta::framework
