/*
 * Builds the description from the distribution's name in os-release and the kernel's answer from
 * uname. Either can be missing and the other then stands alone; a fixed text covers the loss of
 * both.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <string_view>

#include "os/system_info.h"

namespace norvanta::os {
namespace {

// PRETTY_NAME of os-release, unquoted; empty when there is none.
std::string pretty_name() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "PRETTY_NAME=";
            if (!line.starts_with(key)) continue;
            std::string value = line.substr(key.size());
            // Two characters at least, so that a lone quote is not taken for both the opening and
            // the closing one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // The first match ends the search, even with an empty value.
            return value;
        }
    }
    return {};
}

}  // namespace

std::string operating_system_description() {
    std::string text = pretty_name();
    utsname names{};
    if (::uname(&names) == 0) {
        if (!text.empty()) text += "; ";
        text += std::string(names.sysname) + " " + names.release + " " + names.machine;
    }
    return text.empty() ? std::string("unknown system") : text;
}

}  // namespace norvanta::os
