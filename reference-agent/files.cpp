#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvanta::refagent {

namespace fs = std::filesystem;

std::string errno_text(int code) {
    return std::system_category().message(code);
}

Status write_file_atomically(const fs::path& file, std::string_view content, fs::perms mode) {
    fs::path temp = file;
    static std::atomic<unsigned> sequence{0};
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return std::unexpected("Could not write " + file.string() + ": " + errno_text(errno));
    const char* data = content.data();
    std::size_t left = content.size();
    int error = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return std::unexpected("Could not write " + file.string() + ": " + errno_text(error));
    }
    // Make the rename itself durable.
    int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("Could not read " + file.string() + ": " + errno_text(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected("Could not read " + file.string());
    return std::move(out).str();
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

}  // namespace norvanta::refagent
