// The command bodies and the pure rules they apply, reachable without the dispatcher.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/commands.h"
#include "os/error.h"

namespace norvanta::commands {

// True for a non-empty identifier of ASCII letters, digits, '-' and '_' only, so that a job
// file name can never leave its folder.
[[nodiscard]] bool is_valid_job_id(std::string_view job_id);

// The folder of a storage kind below the install root; nothing for a kind the agent does not
// keep. Exact, case-sensitive match.
[[nodiscard]] std::optional<std::filesystem::path> storage_folder(
    const std::filesystem::path& install_root, std::string_view kind);

// True for an address the shell may hand to the desktop: any "https://" address, or plain HTTP
// to the loopback host itself (127.0.0.1 or localhost, optionally with a numeric port). The
// loopback host must end where the authority ends, so that "http://localhost.example.com" or
// "http://localhost@example.com" cannot pass as local.
[[nodiscard]] bool is_supported_url(std::string_view url);

// Creates the folder of `kind` and opens it in the file manager, waiting for the opener.
[[nodiscard]] Status open_storage_folder(CommandContext& context, std::string_view kind);
// Shows the job's output file selected in the file manager.
[[nodiscard]] Status reveal_job_file(CommandContext& context, std::string_view job_id,
                                     std::string_view kind);
// Opens the job's output file with the desktop's default application: the checks and the file
// are those of reveal_job_file.
[[nodiscard]] Status open_job_file(CommandContext& context, std::string_view job_id,
                                   std::string_view kind);
// Hands a supported address to the default browser; returns once the browser is started.
[[nodiscard]] Status open_url(std::string_view url);
// Stops the agent the shell owns, if any. Never fails.
void prepare_for_app_update(CommandContext& context);
// Runs the agent start sequence again and records what it started.
[[nodiscard]] Status recover_after_failed_update(CommandContext& context);
// The same start, asked for by the page when the agent is down: never overlaps a restart of the
// supervision, and counts its tries afresh.
[[nodiscard]] Status start_agent(CommandContext& context);

}  // namespace norvanta::commands
