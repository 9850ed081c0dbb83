#include "agent/process.h"

#include <string>
#include <utility>

#include "agent/bundle.h"
#include "agent/supervisor.h"
#include "os/files.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;

// A path without a parent is empty or a bare root; "name" has the parent "" (the working
// directory), which does count as one.
bool has_parent(const fs::path& p) {
    return p.has_relative_path();
}

fs::path parent_of(const fs::path& p) {
    fs::path trimmed = p;
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    return trimmed.parent_path();
}

}  // namespace

AgentProcess::AgentProcess() = default;
AgentProcess::~AgentProcess() = default;

void AgentProcess::poison_for_testing() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

AgentEnvironment agent_environment(const fs::path& install_root) {
    const InstallLayout layout{install_root};
    const fs::path data = layout.data();
    const fs::path runtime = layout.runtime();
    AgentEnvironment env;
    env.set = {
        {"NORVANTA_DESKTOP_MANAGED_UPDATES", "1"},
        {"NORVANTA_INSTALL_ROOT", install_root.string()},
        {"NORVANTA_DATA_DIR", data.string()},
        {"NORVANTA_RUNTIME_DIR", runtime.string()},
        {"NORVANTA_FRONTEND_PORT", std::to_string(AGENT_PORT)},
    };
    env.unset = {"NORVANTA_LEGACY_RUNTIME_DIR"};
    return env;
}

Result<os::Process> spawn_agent(const fs::path& executable, os::FileSystem& files) {
    if (!files.is_regular_file(executable)) {
        return std::unexpected("Bundled agent not found: " + executable.string());
    }
    if (!has_parent(executable)) return std::unexpected(std::string("Invalid bundled agent path"));
    const fs::path bundle_dir = parent_of(executable);
    if (!has_parent(bundle_dir)) {
        return std::unexpected(std::string("Invalid bundled agent install root"));
    }
    const fs::path install_root = parent_of(bundle_dir);

    AgentEnvironment env = agent_environment(install_root);
    os::LaunchOptions options;
    options.program = executable;
    options.working_dir = bundle_dir;
    options.set_env = std::move(env.set);
    options.unset_env = std::move(env.unset);
    // Helpers the agent starts go with it on a stop: one left holding the port would pass for an
    // agent that answers, and the next start would own none.
    options.own_group = true;
    return os::launch(options);
}

Status store_agent_child(AgentProcess& state, std::optional<os::Process> child) {
    std::lock_guard lock(state.mutex_);
    return Supervisor::store_locked(state, std::move(child), AgentEventKind::Started);
}

void stop_agent(AgentProcess& state) {
    Supervisor::stop(state);
}

bool agent_child_stored(AgentProcess& state) {
    std::lock_guard lock(state.mutex_);
    return state.child_.has_value();
}

}  // namespace norvanta::agent
