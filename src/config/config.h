// The shell's built-in configuration: identity, window, extension settings, access policy and
// the embedded page. Fixed at build time; nothing here is read from a file or the environment.
#pragma once

#include <string_view>

#include "framework/app.h"
#include "framework/assets.h"
#include "framework/bridge.h"
#include "updater/updater.h"

namespace norvanta::config {

inline constexpr std::string_view PRODUCT_NAME = "Norvanta Labels Agent";
inline constexpr std::string_view IDENTIFIER = "it.norvanta.labels.agent";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The page's documents carry this policy, as a header and in their own meta element: the page
// reaches nothing but its own origin (the agent through the shell's relay under /agent/). The
// preview's inline transform needs inline styles.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data: blob:; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// Package information kept beside the configuration.
struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view author;
    std::string_view description;
    std::string_view package_name;
};

// The configured application version, e.g. "2.4.15".
[[nodiscard]] std::string_view app_version();
[[nodiscard]] PackageInfo package_info();

// Identity, the window `main` and the default window icon.
[[nodiscard]] framework::AppConfig app_config();

// The updater extension's settings: the release endpoint, the signing key, the installer's
// passive mode, and this build's target, architecture and installer kind.
[[nodiscard]] updater::UpdaterSettings updater_settings();

// What the page may call: per group, the operations the framework implements and grants.
[[nodiscard]] framework::AccessPolicy access_policy();

// The page's files as the build embedded them.
[[nodiscard]] const framework::AssetSet& embedded_assets();

// Everything above in one record, as the application is built from it.
[[nodiscard]] framework::AppContext make_app_context();

}  // namespace norvanta::config
