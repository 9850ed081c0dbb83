// The relay's pure rules: which requests pass, how long they may take, what goes back.
#include <algorithm>
#include <array>

#include "agent/relay.h"

namespace norvanta::agent {
namespace {

// An entry matches only when method and target are both equal byte for byte, so
// "/jobs?pageSize=20&page=1" is refused although it names the same parameters.
struct Route {
    std::string_view method;
    std::string_view target;
};

// The agent's API as the page uses it, queries included: nothing else reaches the agent.
constexpr std::array<Route, 11> ROUTES = {{
    {"GET", "/status"},
    {"GET", "/restart"},
    {"POST", "/maintenance/run"},
    {"GET", "/retrieveConfig"},
    {"POST", "/changeServerSettings"},
    {"GET", "/jobs?page=1&pageSize=20"},
    {"POST", "/refresh/jobs?page=1&pageSize=20"},
    {"POST", "/jobs/delete-local"},
    {"GET", "/getPrinters"},
    {"POST", "/refresh/printers"},
    {"GET", "/logs/recent?lines=180"},
}};

// A job's SVG, for its thumbnail and its preview: "/svgs/{encoded id}/preview".
bool is_preview(std::string_view target) {
    constexpr std::string_view head = "/svgs/";
    constexpr std::string_view tail = "/preview";
    if (!target.starts_with(head) || !target.ends_with(tail)) return false;
    // Head and tail can share a slash: "/svgs/preview" passes both tests above with 13 characters,
    // while head and tail together take 14. Without this check the length computed below would
    // wrap around. An empty id, as in "/svgs//preview", is refused here too.
    if (target.size() <= head.size() + tail.size()) return false;
    const auto id = target.substr(head.size(), target.size() - head.size() - tail.size());
    // One path segment: the page encodes every "/", "?" and "#" of an id.
    return id.find_first_of("/?#") == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

std::optional<std::string> relay_target(std::string_view method, std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    auto target = uri.substr(scheme_end + 3);
    // Stopping at "?" and "#" as well keeps a slash inside a query from passing for the start of
    // the path.
    const auto path_start = target.find_first_of("/?#");
    if (path_start == std::string_view::npos) return std::nullopt;
    target.remove_prefix(path_start);
    // The fragment never leaves the page.
    target = target.substr(0, target.find('#'));
    // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater
    // than 0x7E.
    if (!std::ranges::all_of(target, [](char c) { return c >= 0x21 && c <= 0x7E; })) {
        return std::nullopt;
    }
    // The prefix must end at a segment border, so "/agentx/status" is refused. The size test comes
    // first because it keeps the index below in range.
    if (!target.starts_with(RELAY_PREFIX) || target.size() == RELAY_PREFIX.size() ||
        target[RELAY_PREFIX.size()] != '/') {
        return std::nullopt;
    }
    target.remove_prefix(RELAY_PREFIX.size());
    const bool listed = std::ranges::any_of(ROUTES, [&](const Route& route) {
        return route.method == method && route.target == target;
    });
    // Copied into a string because the view points into the caller's `uri`.
    if (listed || (method == "GET" && is_preview(target))) return std::string(target);
    return std::nullopt;
}

std::chrono::milliseconds relay_exchange_limit(std::string_view method) {
    // The page's limits: reads 10 s, changes 30 s.
    constexpr std::chrono::milliseconds margin{2000};
    // GET gets 12 s in all, every other method 32 s.
    return (method == "GET" ? std::chrono::milliseconds{10'000}
                            : std::chrono::milliseconds{30'000}) +
           margin;
}

RelayAnswer relayed_answer(int status, std::optional<std::string> content_type,
                           std::optional<std::string> cache_control, std::string body) {
    RelayAnswer answer{status, {}, std::move(body)};
    // A header the agent did not send is left out, not sent empty.
    if (content_type) answer.headers.emplace_back("Content-Type", std::move(*content_type));
    if (cache_control) answer.headers.emplace_back("Cache-Control", std::move(*cache_control));
    answer.headers.emplace_back("Content-Security-Policy", std::string(RELAYED_POLICY));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return answer;
}

// An agent's own 502 stays distinguishable, because relayed_answer never passes on RELAY_HEADER.
// The no-store keeps a passing failure from being replayed from a cache.
RelayAnswer relay_failure(std::string_view kind, std::string text) {
    return RelayAnswer{502,
                       {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {std::string(RELAY_HEADER), std::string(kind)},
                        {"Content-Security-Policy", std::string(RELAYED_POLICY)},
                        {"X-Content-Type-Options", "nosniff"}},
                       std::move(text)};
}

}  // namespace norvanta::agent
