// What a support engineer asks first: which system this is.
#pragma once

#include <string>

namespace norvanta::os {

// The operating system's name and version in one line, e.g. "Debian GNU/Linux 12 (bookworm);
// Linux 6.1.0-18-amd64 x86_64" or "Windows 10.0.19045". Parts that cannot be read are left out;
// never empty.
[[nodiscard]] std::string operating_system_description();

}  // namespace norvanta::os
