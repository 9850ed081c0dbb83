#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "files.h"
#include "platform.h"

namespace norvanta::refagent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warn:
            return "WARN";
        case LogLevel::error:
            return "ERROR";
    }
    return "INFO";
}

// How much of the file's end is read for the recent lines: enough for the lines the page asks
// for without reading a whole large file.
constexpr std::streamoff RECENT_TAIL_BYTES = 512 * 1024;

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
    if (text == "debug") return LogLevel::debug;
    if (text == "info") return LogLevel::info;
    if (text == "warn") return LogLevel::warn;
    if (text == "error") return LogLevel::error;
    return std::nullopt;
}

AgentLog::AgentLog(fs::path dir, std::size_t max_bytes)
    : dir_(std::move(dir)), file_(dir_ / "norvanta-agent.log"), max_bytes_(max_bytes) {}

void AgentLog::rotate_if_needed() {
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    if (ec || size < max_bytes_) return;
    auto stamp = format_utc_timestamp(std::chrono::system_clock::now());
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    fs::rename(file_, dir_ / ("norvanta-agent-" + stamp + ".log"), ec);
}

void AgentLog::write(LogLevel level, std::string_view message) {
    if (level < level_.load()) return;
    std::string line = format_utc_timestamp(std::chrono::system_clock::now());
    line += ' ';
    line += level_name(level);
    line += ' ';
    // One entry is one line, whatever the message holds.
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';

    std::lock_guard lock(mutex_);
    rotate_if_needed();
    if (!append_to_file(file_, line)) {
        // The logs folder may have been removed by hand; bring it back once.
        std::error_code ec;
        fs::create_directories(dir_, ec);
        (void)append_to_file(file_, line);
    }
}

Result<std::string> AgentLog::recent_lines(std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!fs::exists(file_, ec)) return std::string();
        return std::unexpected("Could not read " + file_.string() + ": " + errno_text(errno));
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    std::streamoff start = std::max<std::streamoff>(0, size - RECENT_TAIL_BYTES);
    in.seekg(start);
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<std::size_t>(in.gcount()));
    if (start > 0) {
        // Drop the partial first line of the tail.
        auto newline = tail.find('\n');
        tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
    }
    if (count == 0) return std::string();
    // Walk back over `count` line ends, not counting the one that closes the last line.
    std::size_t end = tail.size();
    if (end > 0 && tail[end - 1] == '\n') --end;
    std::size_t pos = end;
    std::size_t lines = 0;
    while (pos > 0) {
        if (tail[pos - 1] == '\n' && ++lines == count) break;
        --pos;
    }
    return tail.substr(pos);
}

}  // namespace norvanta::refagent
