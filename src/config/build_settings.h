// Values the build writes into the program (generated from build_settings.cpp.in).
#pragma once

#include <string_view>

namespace norvanta::config::build {

extern const std::string_view APP_VERSION;
// Development builds only; empty in every other build.
extern const std::string_view DEV_SERVER_URL;
// The page's origin, "<scheme>://<host>", as the platform's web view serves it.
extern const std::string_view PAGE_SCHEME;
extern const std::string_view PAGE_HOST;

}  // namespace norvanta::config::build
