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

namespace {

// The length of the UTF-8 sequence at the start of `text` and its code point, or 0 when it is
// not a well-formed one (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t size = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < size) return 0;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (size == 3 && point < 0x800) || (size == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return size;
}

// Characters that break a line or change the order a viewer shows text in.
bool forges_lines(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
           point == 0x200E || point == 0x200F || point == 0x061C;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";     // "…"

}  // namespace

std::string format_log_line(std::string_view utc_time, int pid, std::string_view text) {
    std::string line = std::string(utc_time) + " [" + std::to_string(pid) + "] ";
    const std::size_t start = line.size();
    while (!text.empty()) {
        char32_t point = 0;
        const std::size_t size = decode_utf8(text, point);
        const std::string_view piece = size == 0             ? REPLACEMENT
                                       : forges_lines(point) ? std::string_view(" ")
                                                             : text.substr(0, size);
        if (line.size() - start + piece.size() > SHELL_LOG_TEXT_LIMIT) {
            line += ELLIPSIS;
            break;
        }
        line += piece;
        text.remove_prefix(size == 0 ? 1 : size);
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
    auto& files = os::real_file_system();
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    std::string note;
    if (!ec && fs::is_symlink(status)) {
        // Never written through: the link goes, and a file of the log's own takes its place.
        if (files.remove_all(path)) note = "desktop-shell.log was a link; a new log begins here";
    } else if (!ec && fs::is_regular_file(status)) {
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec && size + line.size() > limit_) {
            auto rotated = files.rename(path, folder_ / SHELL_LOG_OLDER_NAME);
            // A rotation that fails now and then (a scanner holding the file) is tried again
            // with the next line; whatever holds the older file's name for good, the log must
            // not grow without end: past twice the limit it starts again, and says why.
            if (!rotated && size + line.size() > 2 * limit_ && files.remove_all(path)) {
                note =
                    "the log was cleared at twice its limit: desktop-shell.log.1 could not be "
                    "replaced (" +
                    rotated.error() + ")";
            }
        }
    }
    const std::string bytes =
        note.empty() ? line : format_log_line(utc_now(), os::current_process_id(), note) + line;
    if (os::append_to_file(path, bytes)) return;
    // The folder may not exist yet (first start) or may have been cleaned away.
    if (!files.create_directories(folder_)) return;
    (void)os::append_to_file(path, bytes);
}

}  // namespace norvanta::shell
