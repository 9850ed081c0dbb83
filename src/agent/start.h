// The agent start sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/health.h"
#include "os/error.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"

namespace norvanta::agent {

// The start's answer when a program of another account holds the agent port, answering or not:
// it would get the user's dashboard, settings and pairing link.
// clang-format off
inline constexpr std::string_view kPortHeldByOtherUser = "Port 49210 is held by a program of another user";
// clang-format on
// The start sequence's text when its wait was cancelled (WaitOptions::cancel).
inline constexpr std::string_view START_CANCELLED = "The agent start was cancelled";

// What a start found: a launched agent's handle, or nothing when one already answered.
using StartOutcome = std::optional<os::Process>;

// Whether the source bundle is to be promoted before the launch: when `current` has no agent
// executable or no version, or when the source's version orders after the installed one. A
// source without a version never replaces a working installation. Pure.
[[nodiscard]] bool needs_install(bool current_executable_exists,
                                 const std::optional<std::string>& installed,
                                 const std::optional<std::string>& source);

// Brings the agent up from the install root, promoting and rolling back as needed.
// Blocks for up to two readiness waits. An agent counts as answering only while the listening
// socket on the port is the current user's; another user's socket there fails the start with
// kPortHeldByOtherUser, before any promotion or rollback.
[[nodiscard]] Result<StartOutcome> ensure_agent_running(const os::KnownPaths& paths,
                                                        os::FileSystem& fs = os::real_file_system(),
                                                        const WaitOptions& wait = {});

}  // namespace norvanta::agent
