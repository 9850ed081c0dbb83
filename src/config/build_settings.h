// Values the build writes into the program (generated from build_settings.cpp.in).
#pragma once

#include <string_view>

namespace norvanta::config::build {

extern const std::string_view APP_VERSION;
// Empty when the build was configured without a release server.
extern const std::string_view UPDATER_ENDPOINT;
extern const std::string_view UPDATER_PUBKEY;
// "passive", "basicUi" or "quiet".
extern const std::string_view UPDATER_INSTALL_MODE;
extern const std::string_view BUNDLE_TYPE;
// Development builds only; empty in every other build.
extern const std::string_view DEV_SERVER_URL;

}  // namespace norvanta::config::build
