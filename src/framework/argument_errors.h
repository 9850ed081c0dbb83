// The bridge's texts for a call whose arguments are wrong. The page commands answer in the same
// words, so these stand apart from the rest of the framework: a build without the window layers
// has them too.
#pragma once

#include <string>
#include <string_view>

namespace norvanta::framework {

// The argument error of a call, in the form "invalid args `{key}` for command `{name}`: {reason}".
[[nodiscard]] std::string invalid_args_text(std::string_view name, std::string_view key,
                                            std::string_view reason);
// The reason for a missing key: "command {name} missing required key {key}".
[[nodiscard]] std::string missing_key_text(std::string_view name, std::string_view key);

}  // namespace norvanta::framework
