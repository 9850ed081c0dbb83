// Inside the agent layer: the watch thread behind supervise_agent, and the store that both the
// callers' starts and the restart tries use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/process.h"
#include "agent/supervision.h"
#include "os/process.h"

namespace norvanta::agent {

// A start under way, seen by the stops: from its creation on, a stop raises `cancel`, and
// `stopped()` tells whether one came since.
class StartTicket {
  public:
    StartTicket(AgentProcess& state, std::atomic<bool>& cancel);
    ~StartTicket();
    StartTicket(const StartTicket&) = delete;
    StartTicket& operator=(const StartTicket&) = delete;
    [[nodiscard]] bool stopped();
    // Counts a stop and cancels every start under way.
    static void stop_all(AgentProcess& state);

  private:
    AgentProcess& state_;
    std::atomic<bool>& cancel_;
    std::uint64_t stops_at_start_;
};

class Supervisor {
  public:
    Supervisor(AgentProcess& owner, Supervision supervision);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // With the slot lock held, after the slot took `child`: watch it (or nothing when empty).
    // A caller's start (`fresh`) counts tries afresh.
    void stored(const std::optional<os::Process>& child, bool fresh);
    // Before a requested stop takes the slot lock: no more restarts, and a running try ends.
    void stop_requested();
    // Before a caller's start takes the slot lock: a pending restart is dropped.
    void start_requested();
    void report(const AgentEvent& event) const;

    // Stores `child` in the slot, whose lock the caller holds; releases a stored one. `kind` is
    // the event reported for a launched process: Started for a caller's start, Restarted for a
    // try.
    [[nodiscard]] static Status store_locked(AgentProcess& state, std::optional<os::Process> child,
                                             AgentEventKind kind, int attempt = 0);
    static void stop(AgentProcess& state);
    static void install(AgentProcess& state, Supervision supervision);
    static void uninstall(AgentProcess& state);
    [[nodiscard]] static Status start_owned(AgentProcess& state, const StartSequence& start,
                                            const WaitOptions& wait, bool keep_owned);

  private:
    using clock = std::chrono::steady_clock;
    void run();
    void disarm_locked();
    void handle_exit(std::uint64_t generation);
    void run_try(std::uint64_t generation);
    void schedule_or_give_up_locked(std::optional<AgentEvent>& gave_up);

    AgentProcess& owner_;
    const Supervision supervision_;
    const int tries_;

    // Lock order: the slot's lock first, then this one; never the other way round.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool shutting_down_ = false;
    // Changes whenever a watch is armed or disarmed, so that a stale exit or try is dropped.
    std::uint64_t generation_ = 0;
    std::shared_ptr<os::ExitWatch> watch_;
    clock::time_point armed_at_{};
    int attempts_ = 0;
    std::optional<clock::time_point> restart_at_;
    bool clean_exit_ = false;
    // Ends a running try's waits early.
    std::atomic<bool> stop_try_{false};
    std::thread thread_;
};

}  // namespace norvanta::agent
