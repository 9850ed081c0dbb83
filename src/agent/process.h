// Launching the agent and owning its process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/files.h"
#include "os/process.h"

namespace norvanta::agent {

inline constexpr std::uint16_t AGENT_PORT = 49210;

class Supervisor;

// The one agent process the shell owns, behind one lock. With supervision turned on
// (agent/supervision.h), an owned process that ends without being asked to is started again.
class AgentProcess {
  public:
    AgentProcess();
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Test hook: marks the lock as poisoned, as after a holder failed inside it.
    void poison_for_testing();

  private:
    friend Status store_agent_child(AgentProcess&, std::optional<os::Process>);
    friend void stop_agent(AgentProcess&);
    friend bool agent_child_stored(AgentProcess&);
    friend class Supervisor;
    friend class StartTicket;
    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<os::Process> child_;
    // Set once, before the first store; null while nothing supervises the agent.
    std::unique_ptr<Supervisor> supervisor_;
    // A stop must not wait behind a start, nor be undone by it: every stop counts here and raises
    // the cancel flag of each start under way, which then stores nothing. Taken alone (never
    // while waiting for another lock).
    std::mutex starts_mutex_;
    std::uint64_t stops_ = 0;
    std::vector<std::atomic<bool>*> running_starts_;
};

// The changes to the inherited environment that tell the agent where it lives.
struct AgentEnvironment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};
// The environment changes for an agent whose install root is `install_root`. Pure.
[[nodiscard]] AgentEnvironment agent_environment(const std::filesystem::path& install_root);

// Starts the agent from its bundle with the agent environment; does not wait for readiness.
[[nodiscard]] Result<os::Process> spawn_agent(const std::filesystem::path& executable,
                                              os::FileSystem& fs = os::real_file_system());
// Stores the outcome of a start; a replaced handle is released, its process keeps running. A
// stored process is watched from then on when supervision is on, and the restart count starts
// afresh.
[[nodiscard]] Status store_agent_child(AgentProcess& state, std::optional<os::Process> child);
// Terminates and waits for the owned agent, if any (with every process of its group), and cancels
// any restart: a requested stop is never undone by the supervision. A start or a restart try under
// way ends its readiness wait at once and stores nothing; the stop waits only for it to wind up.
// Never fails. Blocks for that wind-up and the agent's end: never on the UI thread.
void stop_agent(AgentProcess& state);
// True when a handle is stored (for tests and diagnostics).
[[nodiscard]] bool agent_child_stored(AgentProcess& state);

}  // namespace norvanta::agent
