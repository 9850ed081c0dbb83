#include "agent/start.h"

#include <atomic>
#include <string>

#include "agent/bundle.h"
#include "agent/process.h"
#include "agent/promotion.h"
#include "os/socket_owner.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;

const char* const NOT_HEALTHY = "Bundled agent did not become healthy";

// Ends a launched agent that did not answer, with what it started; failures (it may already be
// gone) change nothing.
void terminate(os::Process& process) {
    (void)process.kill_tree();
    (void)process.wait();
    process.release();
}

// Whether another user holds the agent port: a probe's connection reached a server end that is
// not this user's, or the listener table names another user's socket. The table alone proves
// nothing good (a listener may come and go between looks), so it only ever adds a refusal.
class PortGuard {
  public:
    explicit PortGuard(std::uint16_t port) : port_(port) {}

    [[nodiscard]] bool held_by_other_user() const {
        if (seen_.load()) return true;
        auto holder = os::loopback_port_holder(port_);
        return holder && *holder == os::PortHolder::OtherUser;
    }

    // `wait` with its probes reporting here.
    [[nodiscard]] WaitOptions watched(WaitOptions wait) {
        wait.probe.other_user_seen = &seen_;
        return wait;
    }

  private:
    std::uint16_t port_;
    std::atomic<bool> seen_{false};
};

std::unexpected<std::string> port_held() {
    return std::unexpected(std::string(kPortHeldByOtherUser));
}

}  // namespace

bool needs_install(bool current_executable_exists, const std::optional<std::string>& installed,
                   const std::optional<std::string>& source) {
    if (!current_executable_exists) return true;
    if (!installed) return true;
    // A source bundle without a version can never be shown to be newer.
    if (!source) return false;
    return bundle_version_is_newer(*installed, *source);
}

Result<StartOutcome> ensure_agent_running(const os::KnownPaths& paths, os::FileSystem& fs,
                                          const WaitOptions& given_wait) {
    // Another user's program on the port, answering or silent, ends the start before anything
    // is copied, promoted or rolled back. An agent of this user that already answers is left
    // alone, whatever its version.
    PortGuard port(given_wait.probe.port);
    const WaitOptions wait = port.watched(given_wait);
    const bool answered = probe_agent_health(wait.probe);
    if (port.held_by_other_user()) return port_held();
    if (answered) return StartOutcome{};

    auto source = source_bundle_dir(paths);
    if (!source) return std::unexpected(source.error());
    auto root = agent_install_root(paths);
    if (!root) return std::unexpected(root.error());

    const InstallLayout layout{*root};
    const fs::path current = layout.current();
    const fs::path executable = current / AGENT_EXECUTABLE;
    const bool install = needs_install(fs.is_regular_file(executable),
                                       read_bundle_version(current / VERSION_FILE, fs),
                                       read_bundle_version(*source / VERSION_FILE, fs));

    const fs::path updater = layout.updater();
    if (install || !fs.is_regular_file(updater)) {
        if (auto copied = copy_bundle_file(fs, *source / UPDATER_EXECUTABLE, updater); !copied) {
            return std::unexpected(copied.error());
        }
    }
    if (install) {
        if (auto promoted = promote_bundle(fs, *source, *root); !promoted) {
            return std::unexpected(promoted.error());
        }
    }

    auto launched = spawn_agent(executable, fs);
    if (!launched) return std::unexpected(launched.error());
    const bool healthy = wait_for_agent_health(wait);
    // The port may have been taken meanwhile; the launched agent then never got it, and its bundle
    // is not to blame, so nothing is rolled back.
    if (port.held_by_other_user()) {
        terminate(*launched);
        return port_held();
    }
    if (healthy) return StartOutcome(std::move(*launched));
    terminate(*launched);
    if (wait_cancelled(wait)) return std::unexpected(std::string(START_CANCELLED));

    // Only a bundle this run installed is rolled back; an old one that fails stays as it is.
    if (!install) return std::unexpected(std::string(NOT_HEALTHY));
    if (auto restored = restore_previous_bundle(fs, *root); !restored) {
        return std::unexpected(restored.error());
    }
    auto relaunched = spawn_agent(executable, fs);
    if (!relaunched) return std::unexpected(relaunched.error());
    const bool restored_healthy = wait_for_agent_health(wait);
    if (port.held_by_other_user()) {
        terminate(*relaunched);
        return port_held();
    }
    if (restored_healthy) return StartOutcome(std::move(*relaunched));
    // The restored agent may still come up later; it is left running, owned by nobody.
    relaunched->release();
    return std::unexpected(std::string(NOT_HEALTHY));
}

}  // namespace norvanta::agent
