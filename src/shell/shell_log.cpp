#include "shell/shell_log.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "os/files.h"
#include "os/process.h"

namespace norvanta::shell {

namespace fs = std::filesystem;

namespace {

// "2026-05-04T09:08:07.123Z"
std::string utc_now() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace

std::string format_log_line(std::string_view utc_time, int pid, std::string_view text) {
    std::string line = std::string(utc_time) + " [" + std::to_string(pid) + "] ";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
    }
    line.push_back('\n');
    return line;
}

ShellLog::ShellLog(fs::path folder, std::uintmax_t limit)
    : folder_(std::move(folder)), limit_(limit) {}

fs::path ShellLog::file() const {
    return folder_.empty() ? fs::path() : folder_ / SHELL_LOG_NAME;
}

void ShellLog::write(std::string_view text) {
    if (folder_.empty()) return;
    const std::string line = format_log_line(utc_now(), os::current_process_id(), text);

    std::lock_guard lock(mutex_);
    const fs::path path = folder_ / SHELL_LOG_NAME;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size + line.size() > limit_) {
        (void)os::real_file_system().rename(path, folder_ / SHELL_LOG_OLDER_NAME);
    }
    if (os::append_to_file(path, line)) return;
    // The folder may not exist yet (first start) or may have been cleaned away.
    if (!os::real_file_system().create_directories(folder_)) return;
    (void)os::append_to_file(path, line);
}

}  // namespace norvanta::shell
