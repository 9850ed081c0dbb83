// The support report: one zip with the logs, versions, install root, agent answers and update
// settings that support asks for, with every secret removed (commands/redaction.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/health.h"
#include "commands/commands.h"
#include "os/error.h"
#include "os/paths.h"

namespace norvanta::commands {

struct ReportLimits {
    // The whole report; what is not done by then is left out, and report.txt says so.
    std::chrono::milliseconds time{30'000};
    // The agent's logs, newest first; the shell's own log comes on top.
    std::uintmax_t agent_logs_bytes = 20 * 1024 * 1024;
    // Each answer of the agent.
    std::size_t agent_answer_bytes = 64 * 1024;
    agent::ProbeOptions agent{.port = agent::AGENT_PORT,
                              .connect_timeout = std::chrono::milliseconds(1000),
                              .receive_timeout = std::chrono::milliseconds(2000),
                              .answer_deadline = std::chrono::milliseconds(5000)};
};

// "norvanta-support-YYYYMMDD-HHMMSS.zip" for a local time. Pure.
[[nodiscard]] std::string report_file_name(int year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second);

// One entry of the zip: its name and its contents, secrets already removed.
struct ReportEntry {
    std::string name;
    std::string contents;
};

// Gathers the report's entries from the install root of `paths`, the agent on its port and the
// facts the shell gave. Never fails: what cannot be read is said in the entries, and report.txt
// (the last entry) lists what was left out. Blocks for at most about `limits.time`.
[[nodiscard]] std::vector<ReportEntry> gather_support_report(const os::KnownPaths& paths,
                                                             const ReportFacts& facts,
                                                             const ReportLimits& limits = {});

// Writes `entries` as a zip at `file`, through a temporary file beside it, so that a failure
// leaves nothing behind under the final name.
[[nodiscard]] Status write_report_zip(const std::filesystem::path& file,
                                      const std::vector<ReportEntry>& entries);

// The command: gathers the report, writes it into the user's Downloads folder (else the Desktop)
// under a name no other file has, shows it in the file manager and returns its path.
[[nodiscard]] Result<std::filesystem::path> save_support_report(CommandContext& context,
                                                                const ReportLimits& limits = {});

}  // namespace norvanta::commands
