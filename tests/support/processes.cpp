#include "support/processes.h"

#include <fstream>
#include <string>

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

}  // namespace norvanta::test
