// The shell's nine page commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/health.h"
#include "agent/process.h"
#include "os/desktop.h"
#include "os/error.h"
#include "os/files.h"
#include "os/paths.h"

namespace norvanta::commands {

// What `application_update_mode` answers: updates run as usual; the machine's policy turned
// them off; or an update of this per-machine installation needs an administrator, which this
// user is not (the page then shows the version without an install button).
inline constexpr std::string_view UPDATE_MODE_AUTOMATIC = "automatic";
inline constexpr std::string_view UPDATE_MODE_MANAGED = "managed";
inline constexpr std::string_view UPDATE_MODE_ADMINISTRATOR = "administrator";

// The update mode of this run, from the policy read at start, the installer kind and the user.
[[nodiscard]] std::string_view update_mode_of(bool policy_off, bool per_machine_install,
                                              bool user_can_install_for_all_users);
// What the support report says of the parts the commands cannot see; the shell fills it in.
struct ReportFacts {
    std::string shell_version;
    std::string web_engine;
    // The updater's settings, one "name: value" line each.
    std::string update_settings;
};

// What the commands reach in the running application; the page never supplies these.
struct CommandContext {
    const os::KnownPaths& paths;
    agent::AgentProcess& agent;
    os::FileSystem& fs;
    agent::WaitOptions wait{};  // readiness timing of the two start commands
    // What opens folders and shows files (tests put a recorder here).
    std::filesystem::path file_manager = os::system_file_manager();
    std::string_view update_mode = UPDATE_MODE_AUTOMATIC;
    ReportFacts report{};
};

// True for the commands that wait for a program they start (the file manager) for as long as it
// runs, and for the agent's start and stop commands (`start_agent`, `recover_after_failed_update`,
// `prepare_for_app_update`), which wait for the agent's readiness, for a start or a restart of the
// supervision that may be under way, or for the agent's end, and for `save_support_report`, which
// asks the agent and reads up to 20 MiB of logs: their callers run them away from the UI thread.
// Their bodies may run on any thread.
[[nodiscard]] bool command_waits_for_program(std::string_view name);

// Runs one page command. Nothing when `name` is none of the nine (the caller then answers
// "command {name} not found"); otherwise the JSON result or the error text. `args` is the page's
// payload as sent: commands that take arguments refuse one that is not an object.
[[nodiscard]] std::optional<Result<nlohmann::json>> dispatch_command(CommandContext& context,
                                                                     std::string_view name,
                                                                     const nlohmann::json& args);

}  // namespace norvanta::commands
