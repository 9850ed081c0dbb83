// Keeping the owned agent running: its process is watched off the UI thread, and when it ends
// without being asked to, the start sequence runs again with a growing pause between tries.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/health.h"
#include "agent/process.h"
#include "agent/start.h"
#include "os/error.h"

namespace norvanta::agent {

struct RestartPolicy {
    // The pause before each try after an unexpected exit, one entry per try; when the try after
    // the last pause fails too, the supervision gives up.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4), std::chrono::seconds(8),
                                                   std::chrono::seconds(16)};
    // An agent that has run this long since it was started counts as healthy again: the tries
    // are counted afresh at its next exit.
    std::chrono::milliseconds healthy_reset{std::chrono::seconds(60)};
    // An agent that ended with code 0 may be starting over by itself (as after a restart
    // request): before the first try the shell probes this long for it, as the page does. An
    // agent that crashed or was killed gets one probe, in the start sequence itself.
    WaitOptions clean_exit_probe = [] {
        WaitOptions twelve_seconds;
        twelve_seconds.deadline = std::chrono::seconds(12);
        return twelve_seconds;
    }();
};

enum class AgentEventKind {
    Started,       // a start stored a launched agent (pid)
    FoundRunning,  // a start or a restart found an agent answering; the shell owns none
    StartFailed,   // a start asked for by the shell or the page failed (text)
    Stopped,       // a requested stop ended the owned agent (pid)
    Exited,        // the owned agent ended by itself (pid, exit_code)
    Trying,        // a restart try begins (attempt of tries)
    Restarted,     // a restart try brought the agent up (pid, attempt)
    TryFailed,     // a restart try failed (attempt, text)
    GaveUp,        // no more tries (tries; text when another user's program holds the port)
};

struct AgentEvent {
    AgentEventKind kind;
    int pid = 0;
    int exit_code = 0;
    int attempt = 0;
    int tries = 0;
    std::string text;
};

// One line for the shell's log. Pure.
[[nodiscard]] std::string describe_agent_event(const AgentEvent& event);

// The start sequence as the supervision and the start commands run it; `wait` is the readiness
// timing, with the flag that ends a try early when a stop is requested.
using StartSequence = std::function<Result<StartOutcome>(const WaitOptions& wait)>;

struct Supervision {
    StartSequence start;
    // Every event, in order, on the thread that caused it (the UI thread or the watch thread).
    // It must not call back into the AgentProcess.
    std::function<void(const AgentEvent&)> report;
    RestartPolicy policy;
    // The readiness timing of a restart try's start sequence.
    WaitOptions wait;
};

// Turns the supervision on: from now on every stored process is watched. Once, before the first
// store_agent_child. Starts the watch thread, which the AgentProcess ends when it is destroyed.
void supervise_agent(AgentProcess& state, Supervision supervision);

// Turns the supervision off again: a pending restart is dropped, a running try ends, the watch
// thread has finished when this returns, and no event is reported any more. The owned agent
// stays as it is. For the end of the shell.
void end_supervision(AgentProcess& state);

// A start asked for by the shell or the page (`recover_after_failed_update`, `start_agent`):
// cancels a pending restart, counts tries afresh, runs `start` under the AgentProcess lock (so it
// never overlaps a restart try or a stop) and stores its outcome. With `keep_owned`, an owned
// agent that still runs while an agent answers is kept rather than disowned. A stop requested
// meanwhile cancels the start's readiness wait (the `cancel` of `wait` is replaced) and makes it
// fail with START_CANCELLED, after ending what it launched. Blocks for the whole start sequence,
// and for a restart try that is running when it is called: never on the UI thread.
[[nodiscard]] Status start_owned_agent(AgentProcess& state, const StartSequence& start,
                                       const WaitOptions& wait = {}, bool keep_owned = false);

}  // namespace norvanta::agent
