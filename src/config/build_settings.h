// Values the build writes into the program (generated from build_settings.cpp.in).
#pragma once

#include <string_view>

namespace norvanta::config::build {

extern const std::string_view APP_VERSION;
// Development builds only; empty in every other build.
extern const std::string_view DEV_SERVER_URL;

}  // namespace norvanta::config::build
