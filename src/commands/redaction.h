// Keeping secrets out of what leaves the machine: every value whose name suggests a secret is
// replaced before a file goes into a support report. Pure; no input makes it fail.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvanta::commands {

// What stands where a value was removed.
inline constexpr std::string_view REMOVED =
    "\xC2\xAB"
    "removed"
    "\xC2\xBB";  // «removed»

// True when a value under `name` may be a secret: the name holds "secret", "token",
// "password", "key", "code", "auth", "cookie" or "pair", in any letter case.
[[nodiscard]] bool is_secret_name(std::string_view name);

// Free text, line by line: the values of secret-named JSON members (also inside a JSON text
// escaped into a string), key=value pairs, form fields and URL query parameters, and of headers
// such as Authorization or Cookie, which run to the end of their line; a bearer credential; and
// the user information of URLs (user:pass@). Everything else is kept byte for byte.
[[nodiscard]] std::string redact_text(std::string_view text);

// A JSON document in place: every member with a secret name gets REMOVED as its value, and every
// other string is redacted as free text.
void redact_json(nlohmann::ordered_json& document);

// A file's contents: a JSON object or array is redacted member by member and written indented;
// anything else as free text. Members keep their order.
[[nodiscard]] std::string redact_file(std::string_view text);

}  // namespace norvanta::commands
