// The shell's seven page commands.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/health.h"
#include "agent/process.h"
#include "os/error.h"
#include "os/files.h"
#include "os/paths.h"

namespace norvanta::commands {

// What the commands reach in the running application; the page never supplies these.
struct CommandContext {
    const os::KnownPaths& paths;
    agent::AgentProcess& agent;
    os::FileSystem& fs;
    agent::WaitOptions wait{};  // readiness timing for recover_after_failed_update
};

// Runs one page command. Nothing when `name` is none of the seven (the caller then answers
// "command {name} not found"); otherwise the JSON result or the error text.
[[nodiscard]] std::optional<Result<nlohmann::json>> dispatch_command(CommandContext& context,
                                                                     std::string_view name,
                                                                     const nlohmann::json& args);

}  // namespace norvanta::commands
