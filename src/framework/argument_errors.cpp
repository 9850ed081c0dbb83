/*
 * Words the two argument errors by filling fixed templates.
 */
#include "framework/argument_errors.h"

#include "framework/text.h"

namespace norvanta::framework {

std::string invalid_args_text(std::string_view name, std::string_view key,
                              std::string_view reason) {
    // The key fills the first placeholder, so it is passed ahead of the name, unlike in the
    // parameters.
    return fill("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string missing_key_text(std::string_view name, std::string_view key) {
    return fill("command {} missing required key {}", name, key);
}

}  // namespace norvanta::framework
