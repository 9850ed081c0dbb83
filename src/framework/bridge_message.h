// The portable rules of the command bridge's wire: what a page message must hold to become a
// call, the envelopes its answer and its events travel in, and the script that hands them to the
// page. Pure.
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

// The id a page message carries, whatever else is wrong with it: a refused message is answered
// under it. Nothing when the text is not an object with an unsigned integer `id`.
[[nodiscard]] std::optional<std::uint64_t> bridge_message_id(std::string_view text);

// An event for the page's channel `channel`: {"channel":...,"event":...}.
[[nodiscard]] std::string event_envelope(std::uint32_t channel, const nlohmann::json& event);

// The script that hands one envelope (a reply or an event) to the page's bridge under the
// per-process `key`; a page without the bridge ignores it.
[[nodiscard]] std::string delivery_script(std::string_view key, std::string_view envelope);

}  // namespace norvanta::framework
