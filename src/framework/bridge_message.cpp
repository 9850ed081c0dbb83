/*
 * Turns the text a page posts into a checked message, and turns answers and events into JSON
 * envelopes wrapped in a script for the page. The functions keep no state. An envelope from
 * reply_envelope or event_envelope is meant to go through delivery_script, which embeds it
 * unquoted.
 */
#include "framework/bridge_message.h"

#include "framework/text.h"

namespace norvanta::framework {

namespace {

// Writes compact JSON; the replace handler matters because the default one throws on invalid
// UTF-8.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    // Malformed text parses to a discarded value, which is not an object. The contains test must
    // precede message["name"], since indexing a const object needs an existing key.
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
        return std::unexpected(std::string("invalid bridge message"));
    }
    BridgeMessage parsed;
    parsed.name = message["name"].get<std::string>();
    const auto sent_token = message.find("token");
    if (sent_token == message.end() || !sent_token->is_string() ||
        sent_token->get<std::string>() != token) {
        return std::unexpected(fill("{} not allowed from this page", parsed.name));
    }
    // An id of another kind, such as -1 or "7", is ignored rather than refused, and the reply then
    // carries none.
    if (const auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
        parsed.id = id->get<std::uint64_t>();
    }
    // An explicit null stays null here; Bridge::dispatch later makes it an empty object.
    parsed.args = message.contains("args") ? message["args"] : nlohmann::json::object();
    return parsed;
}

std::string reply_envelope(std::optional<std::uint64_t> id, const Result<nlohmann::json>& outcome) {
    nlohmann::json envelope = outcome ? nlohmann::json{{"ok", true}, {"value", *outcome}}
                                      : nlohmann::json{{"ok", false}, {"error", outcome.error()}};
    if (id) envelope["id"] = *id;
    return dump(envelope);
}

std::optional<std::uint64_t> bridge_message_id(std::string_view text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

std::string event_envelope(std::uint32_t channel, const nlohmann::json& event) {
    return dump(nlohmann::json{{"channel", channel}, {"event", event}});
}

std::string delivery_script(std::string_view key, std::string_view envelope) {
    // The envelope is JSON text, which is also a valid script expression.
    return fill("window.__NORVANTA__ && window.__NORVANTA__.__deliver({}, {});",
                dump(nlohmann::json(std::string(key))), envelope);
}

}  // namespace norvanta::framework
