// The agent start sequence.
#pragma once

#include <optional>

#include "agent/health.h"
#include "os/error.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"

namespace norvanta::agent {

// What a start found: a launched agent's handle, or nothing when one already answered.
using StartOutcome = std::optional<os::Process>;

// Brings the agent up from the install root, promoting and rolling back as needed.
// Blocks for up to two readiness waits.
[[nodiscard]] Result<StartOutcome> ensure_agent_running(const os::KnownPaths& paths,
                                                        os::FileSystem& fs = os::real_file_system(),
                                                        const WaitOptions& wait = {});

}  // namespace norvanta::agent
