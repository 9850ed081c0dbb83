// The agent's own log file in the data directory's `logs` folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::refagent {

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn" or "error"; anything else is no level.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text);

// Appends one timestamped line per message to `norvanta-agent.log`; thread-safe. When the file
// grows past `max_bytes` it is renamed with a timestamp suffix and a new one begins, so the
// clean-up can age out old files by their modification time.
class AgentLog {
  public:
    explicit AgentLog(std::filesystem::path dir, std::size_t max_bytes = 4 * 1024 * 1024);

    void set_level(LogLevel level) { level_.store(level); }
    void write(LogLevel level, std::string_view message);

    // The file that receives new lines.
    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    // The last `count` lines of the current file (fewer when it has fewer); an empty text when
    // nothing was logged yet.
    [[nodiscard]] Result<std::string> recent_lines(std::size_t count) const;

  private:
    void rotate_if_needed();

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::size_t max_bytes_;
    std::atomic<LogLevel> level_{LogLevel::info};
    mutable std::mutex mutex_;
};

}  // namespace norvanta::refagent
