#include "support/processes.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/error.h"

namespace norvanta::test {

std::optional<char> process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (comm) S ...": the command may hold blanks and parentheses, so look after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

bool process_alive(int pid) {
    auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

bool wait_until_gone(int pid, std::chrono::milliseconds limit) {
    return eventually([pid] { return !process_state(pid).has_value(); }, limit);
}

void kill_process(int pid) {
    ::kill(pid, SIGKILL);
}

void make_unlaunchable(const std::filesystem::path& file) {
    ::chmod(file.c_str(), 0644);
}

std::string unlaunchable_text() {
    return os::system_error_text(EACCES);
}

std::optional<bool> owner_may_execute(const std::filesystem::path& file) {
    return (std::filesystem::status(file).permissions() & std::filesystem::perms::owner_exec) !=
           std::filesystem::perms::none;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::string missing_file_text() {
    return os::system_error_text(ENOENT);
}

std::string missing_folder_text() {
    return os::system_error_text(ENOENT);
}

std::string not_a_directory_text() {
    return os::system_error_text(ENOTDIR);
}

std::string io_error_text() {
    return os::system_error_text(EIO);
}

std::optional<std::string> held_file_text() {
    return std::nullopt;
}

bool fifos_exist() {
    return true;
}

bool make_fifo(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0644) == 0;
}

}  // namespace norvanta::test
