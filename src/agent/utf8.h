// UTF-8 helpers for text that arrives from files and sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvanta::agent::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
[[nodiscard]] bool is_valid(std::string_view text);

// A code point and the number of bytes it took.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the code point at the start of `text`; nothing when it is not well-formed there.
[[nodiscard]] std::optional<Decoded> decode_first(std::string_view text);
// Decodes the code point that ends `text`; nothing when it is not well-formed there.
[[nodiscard]] std::optional<Decoded> decode_last(std::string_view text);

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode white space. Ill-formed bytes are never trimmed.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace norvanta::agent::utf8
