#include "agent/json_text.h"

namespace norvanta::agent {

std::optional<nlohmann::json> parse_one_json_value(std::string_view text) {
    // The parser takes a NUL byte for the end of its input and skips a byte order mark; neither
    // may hide trailing content or pass for white space here. A raw NUL is never valid JSON.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

}  // namespace norvanta::agent
