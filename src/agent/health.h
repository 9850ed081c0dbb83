// The health probe and the readiness wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/process.h"
#include "os/error.h"

namespace norvanta::agent {

inline constexpr std::size_t HEALTH_ANSWER_CAP = 64 * 1024;

struct ProbeOptions {
    std::uint16_t port = AGENT_PORT;
    std::chrono::milliseconds connect_timeout{300};
    std::chrono::milliseconds receive_timeout{500};
    // The whole answer must be in within this time, counted from the end of the request: a
    // peer that trickles a byte now and then would otherwise hold the probe (and the UI
    // thread that runs it) for as long as it likes. The real agent answers in milliseconds.
    std::chrono::milliseconds answer_deadline{1000};
    // Set to true when a probe's connection reached a server end that is not provably this
    // user's; that probe sent nothing on it.
    std::atomic<bool>* other_user_seen = nullptr;
};

struct WaitOptions {
    ProbeOptions probe;
    std::chrono::milliseconds deadline{30'000};
    std::chrono::milliseconds spacing{250};
    // When set and true, the wait ends early with false: a requested stop of the agent need not
    // sit out a restart's readiness wait.
    const std::atomic<bool>* cancel = nullptr;
};

// True when the wait was told to end early.
[[nodiscard]] inline bool wait_cancelled(const WaitOptions& options) {
    return options.cancel != nullptr && options.cancel->load();
}

// Judges a whole response (status line, headers and body, as received). Pure.
[[nodiscard]] bool judge_health_answer(std::string_view response);
enum class ProbeVerdict { Healthy, Unhealthy, OtherUser };
// One probe on a fresh connection, whose server end must be this user's before the request
// goes out. Blocks for at most the connect timeout plus the answer deadline.
[[nodiscard]] ProbeVerdict probe_agent(const ProbeOptions& options = {});
// One probe on a fresh connection; every failure is false. Blocks for at most the connect
// timeout plus the answer deadline.
[[nodiscard]] bool probe_agent_health(const ProbeOptions& options = {});
// What the agent answered to one GET, as received: status line, headers and body. At most `cap`
// bytes are kept; `cut` says that more came.
struct AgentAnswer {
    std::string text;
    bool cut = false;
};

// Asks the agent for `path` ("/health", "/status") on a fresh connection and reads the answer
// within the options' answer deadline, on a connection whose server end is this user's. Fails
// with a text saying what went wrong: no connection, a server end of another user,
// a send failure, a receive failure, or no complete answer in time. Blocks for at most the
// connect timeout plus the answer deadline.
[[nodiscard]] Result<AgentAnswer> read_agent_answer(std::string_view path, std::size_t cap,
                                                    const ProbeOptions& options = {});
// Probes until healthy or the deadline passes; a server end of another user ends it at once.
[[nodiscard]] bool wait_for_agent_health(const WaitOptions& options = {});

}  // namespace norvanta::agent
