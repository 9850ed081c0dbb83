// The page's one way to the agent: requests of the page's own origin under /agent/ are passed
// to the agent on 127.0.0.1, on connections whose server end was proven this user's, and the
// answers come back stripped of every right in the page's origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process.h"
#include "os/error.h"

namespace norvanta::agent {

// The page's prefix for the agent's API on its own origin.
inline constexpr std::string_view RELAY_PREFIX = "/agent";
// The header by which the page tells the relay's own failures from the agent's answers.
inline constexpr std::string_view RELAY_HEADER = "X-Norvanta-Relay";
inline constexpr std::string_view RELAY_OTHER_USER = "other-user";
inline constexpr std::string_view RELAY_UNREACHABLE = "unreachable";
// The agent took the request but its answer could not be passed on whole.
inline constexpr std::string_view RELAY_BAD_ANSWER = "bad-answer";
// What every relayed answer carries: the agent's content gets no rights in the page's origin.
inline constexpr std::string_view RELAYED_POLICY = "sandbox; default-src 'none'";

inline constexpr std::size_t RELAY_REQUEST_BODY_LIMIT = std::size_t{1} << 20;
inline constexpr std::size_t RELAY_ANSWER_LIMIT = std::size_t{16} << 20;

struct RelayRequest {
    std::string method;
    std::string target;  // the agent's target, e.g. "/jobs?page=1&pageSize=20", still encoded
    std::string accept;
    std::string content_type;
    std::string body;
};

struct RelayAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The agent's target that a page request for `uri` asks for, when it is one the page uses:
// `uri` is the whole address as the web view gave it ("norvanta://localhost/agent/status"),
// never decoded. Nothing for any other method, path or query, or a byte outside 0x21-0x7E. Pure.
[[nodiscard]] std::optional<std::string> relay_target(std::string_view method,
                                                      std::string_view uri);

// How long one exchange may take: the page's own limit for such a request plus a margin, so the
// page gives up first and says so in its own words.
[[nodiscard]] std::chrono::milliseconds relay_exchange_limit(std::string_view method);

// The page's answer for an exchange that reached the agent: its status and body with only
// Content-Type and Cache-Control of its headers, plus the relayed content's policy. Pure.
[[nodiscard]] RelayAnswer relayed_answer(int status, std::optional<std::string> content_type,
                                         std::optional<std::string> cache_control,
                                         std::string body);
// The relay's own failure: 502 with RELAY_HEADER set to `kind` and `text` as the body. Pure.
[[nodiscard]] RelayAnswer relay_failure(std::string_view kind, std::string text);

// Checks the server end of one of our connections to 127.0.0.1:`server_port`, from the local
// port `client_port`; os::verify_loopback_server_owner in the shell.
using OwnerCheck = std::function<Status(std::uint16_t server_port, std::uint16_t client_port)>;

struct RelaySettings {
    std::uint16_t port = AGENT_PORT;
    std::string origin;  // the page's origin, sent as Origin
    OwnerCheck owner_check;
    std::chrono::milliseconds connect_limit{1000};
    // How long an exchange of this method may take in all.
    std::function<std::chrono::milliseconds(std::string_view method)> exchange_limit =
        relay_exchange_limit;
    std::size_t max_connections = 6;
    // Writes one line to the shell's log. Any thread.
    std::function<void(std::string_view)> log;
};

// One forwarded request: the relay calls `done` once from its own thread, unless `cancelled`
// turns true first (the view that asked is gone), in which case the exchange is dropped.
struct RelayJob {
    RelayRequest request;
    std::function<void(RelayAnswer)> done;
    std::function<bool()> cancelled;
};

// The forwarder: one thread of its own, a pool of kept-alive connections, every exchange bounded.
class Relay {
  public:
    [[nodiscard]] static Result<std::unique_ptr<Relay>> start(RelaySettings settings);
    // Drops pending exchanges unanswered and joins the thread.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Any thread.
    void forward(RelayJob job);

    struct Impl;

  private:
    explicit Relay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta::agent
