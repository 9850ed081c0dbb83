// The shell's own log: one line per event in `desktop-shell.log`, in the agent's logs folder so
// that "Open logs folder" shows it beside the agent's logs. A GUI program on Windows has no error
// output, so without it a failed start at sign-in would leave no trace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace norvanta::shell {

inline constexpr std::string_view SHELL_LOG_NAME = "desktop-shell.log";
// The one older file the log keeps after it has grown past the limit.
inline constexpr std::string_view SHELL_LOG_OLDER_NAME = "desktop-shell.log.1";
inline constexpr std::uintmax_t SHELL_LOG_LIMIT = 1024 * 1024;

// Makes one log line: a UTC time, the process id, then `text` with line breaks and other control
// characters turned into spaces, so that nothing a peer said can forge a line. Pure.
[[nodiscard]] std::string format_log_line(std::string_view utc_time, int pid,
                                          std::string_view text);

class ShellLog {
  public:
    // A log in `folder`; an empty folder makes a log that writes nothing.
    explicit ShellLog(std::filesystem::path folder, std::uintmax_t limit = SHELL_LOG_LIMIT);

    // Appends one line; a file that has reached the limit first becomes the older file,
    // replacing the one before. The file and its folder are made when missing (the agent's
    // clean-up may have removed them). Failures are dropped: logging never stops the shell.
    // Any thread; opens, appends and closes each time, holding nothing open between lines.
    void write(std::string_view text);

    [[nodiscard]] std::filesystem::path file() const;

  private:
    std::filesystem::path folder_;
    std::uintmax_t limit_;
    std::mutex mutex_;
};

}  // namespace norvanta::shell
