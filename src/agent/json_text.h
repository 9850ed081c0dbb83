// Reading a text that must be exactly one JSON value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace norvanta::agent {

// The value when `text` is one well-formed UTF-8 JSON value with nothing but JSON white space
// around it; nothing otherwise. Never throws.
[[nodiscard]] std::optional<nlohmann::json> parse_one_json_value(std::string_view text);

}  // namespace norvanta::agent
