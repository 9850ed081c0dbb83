// The shell's own log: one line per event in `desktop-shell.log`, in the agent's logs folder so
// that "Open logs folder" shows it beside the agent's logs. A GUI program on Windows has no error
// output, so without it a failed start at sign-in would leave no trace.
#pragma once

#include <cstddef>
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
// The most bytes of one line's text; a longer text is cut there and ends with "…". One event can
// never push the lines before it out of the log.
inline constexpr std::size_t SHELL_LOG_TEXT_LIMIT = 1024;

// Makes one log line: a UTC time, the process id, then `text` with every character that could
// forge a line or reorder one in a viewer turned into a space: C0 and C1 controls, DEL, the line
// and paragraph separators and the bidirectional controls. Bytes that are not UTF-8 become
// U+FFFD. The text is cut at SHELL_LOG_TEXT_LIMIT bytes, at a whole character. Pure.
[[nodiscard]] std::string format_log_line(std::string_view utc_time, int pid,
                                          std::string_view text);

class ShellLog {
  public:
    // A log in `folder`; an empty folder makes a log that writes nothing.
    explicit ShellLog(std::filesystem::path folder, std::uintmax_t limit = SHELL_LOG_LIMIT);

    // Appends one line; a file that has reached the limit first becomes the older file,
    // replacing the one before. When it cannot (a folder by that name, say), the file starts
    // again at twice the limit with a line saying so: the log stays bounded whatever lies
    // beside it. The
    // file and its folder are made when missing (the agent's clean-up may have removed them);
    // a link in the file's place is never followed, but replaced by a new file. Failures are
    // dropped: logging never stops the shell. Any thread; opens, appends and closes each time,
    // holding nothing open between lines.
    void write(std::string_view text);

    [[nodiscard]] std::filesystem::path file() const;

  private:
    std::filesystem::path folder_;
    std::uintmax_t limit_;
    std::mutex mutex_;
};

}  // namespace norvanta::shell
