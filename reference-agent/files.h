// Small file and time helpers shared by the agent's stores.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::refagent {

// Replaces `file` with `content` through a temporary file in the same folder and a rename, so a
// crash leaves either the old or the new content, never a part. `mode` sets the permissions.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& file,
                                           std::string_view content, std::filesystem::perms mode);

// The whole content of `file`.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& file);

// The time as an ISO 8601 UTC text with seconds, e.g. "2024-05-01T10:00:00Z".
[[nodiscard]] std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// The text of the last system error, e.g. "No such file or directory".
[[nodiscard]] std::string errno_text(int code);

}  // namespace norvanta::refagent
