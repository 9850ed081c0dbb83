/*
 * Decodes UTF-8 one code point at a time and builds validation and trimming on that one decoder.
 * decode_last walks back to a possible start and hands it to decode_first, so both ends of a text
 * accept the same sequences. is_valid and trim shorten their own view by each decoded length. The
 * result of trim points into the caller's text and must not outlive it.
 */
#include "agent/utf8.h"

namespace norvanta::agent::utf8 {

std::optional<Decoded> decode_first(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;  // a continuation byte, an overlong lead or beyond U+10FFFF
    }
    // Must precede the loop, which reads the remaining bytes without a bounds check.
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Some ill-formed sequences pass the lead and continuation checks and show only in the value:
    // E0 80 80 gives 0, ED A0 80 gives D800, F4 90 80 80 gives 110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

std::optional<Decoded> decode_last(std::string_view text) {
    // A code point takes at most four bytes; find where the last one starts.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto b = static_cast<unsigned char>(text[text.size() - length]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: the start lies further back
        auto decoded = decode_first(text.substr(text.size() - length));
        // The lengths must agree: in "A" followed by a stray 0x80, the walk stops at "A" with
        // length 2, but one byte decodes, so the stray byte is not taken as part of it.
        if (decoded && decoded->length == length) return decoded;
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_valid(std::string_view text) {
    while (!text.empty()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text[0]) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        auto decoded = decode_first(text);
        if (!decoded) return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    while (auto decoded = decode_first(text)) {
        if (!is_white_space(decoded->code_point)) break;
        text.remove_prefix(decoded->length);
    }
    while (auto decoded = decode_last(text)) {
        if (!is_white_space(decoded->code_point)) break;
        text.remove_suffix(decoded->length);
    }
    return text;
}

}  // namespace norvanta::agent::utf8
