/*
 * Wraps file replacement, whole-file reading and time formatting so that file failures come back
 * as error texts naming the file.
 */
#include "files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform.h"

namespace norvanta::refagent {

namespace fs = std::filesystem;

std::string errno_text(int code) {
    return std::system_category().message(code);
}

Status write_file_atomically(const fs::path& file, std::string_view content, fs::perms mode) {
    fs::path temp = file;
    // The process id separates processes and the counter separates calls within one, so concurrent
    // writers do not share a temporary file.
    static std::atomic<unsigned> sequence{0};
    temp += ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(sequence++);
    if (int error = write_and_replace(temp, file, content, mode); error != 0) {
        return std::unexpected("Could not write " + file.string() + ": " + system_message(error));
    }
    return {};
}

Result<std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("Could not read " + file.string() + ": " + errno_text(errno));
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets the fail bit on `out`, not the bad bit on `in`, so it gives an empty text
    // and no error.
    if (in.bad()) return std::unexpected("Could not read " + file.string());
    return std::move(out).str();
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    // A time that cannot be split into UTC parts gives an empty text.
    if (!utc_parts(seconds, parts)) return {};
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

}  // namespace norvanta::refagent
