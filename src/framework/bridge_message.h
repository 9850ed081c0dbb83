// The portable rules of the command bridge's wire: what a page message must hold to become a
// call, the envelope its answer travels in, and the script that delivers an event. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/error.h"

namespace norvanta::framework {

// A checked page message: {id, token, name, args}.
struct BridgeMessage {
    std::optional<std::uint64_t> id;  // the page's call number, when it sent one
    std::string name;
    nlohmann::json args;  // as sent; an object when absent
};

// Parses the text a page posted and checks its token against this process's `token`. Fails
// with "invalid bridge message" when the text is not an object with a text `name`, and with
// "{name} not allowed from this page" when the token is missing or wrong.
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text,
                                                         std::string_view token);

// The answer of one call as the page's bridge reads it: {"id":...,"ok":true,"value":...} or
// {"id":...,"ok":false,"error":"..."}, the id being the call's own (left out when it sent none).
// Text that is not valid UTF-8 is replaced, never refused.
[[nodiscard]] std::string reply_envelope(std::optional<std::uint64_t> id,
                                         const Result<nlohmann::json>& outcome);

// The script that hands `event` to the page's channel `id`; a page without the bridge ignores it.
[[nodiscard]] std::string event_script(std::uint32_t id, const nlohmann::json& event);

}  // namespace norvanta::framework
