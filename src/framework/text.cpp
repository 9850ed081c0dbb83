#include "framework/text.h"

namespace norvanta::framework::detail {

std::string fill_parts(std::string_view pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto mark = pattern.find("{}", at);
        if (mark == std::string_view::npos || next == values.end()) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, mark - at));
        out.append(*next++);
        at = mark + 2;
    }
    return out;
}

}  // namespace norvanta::framework::detail
