#include "config/config.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "config/build_settings.h"
#include "config/icon.h"
#include "config/windows_integration.h"

namespace norvanta::config {

namespace {

// The shared names are plain ASCII, kept as wide literals for the installer's sake.
std::string ascii(std::wstring_view wide) {
    std::string text;
    for (wchar_t c : wide) text.push_back(static_cast<char>(c));
    return text;
}

// The granted operations the framework implements. Window visibility (windows.show,
// windows.hide) is implemented for the shell's own use and deliberately absent here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> GRANTED = {{
    {"application", "version"},
    {"page", "report_state"},
    {"page", "take_state"},
    {"process", "exit"},
    {"process", "restart"},
    {"resources", "close"},
    {"updater", "check"},
    {"updater", "automatic_check"},
    {"updater", "download"},
    {"updater", "install"},
    {"updater", "download_and_install"},
}};

}  // namespace

std::string_view app_version() {
    return build::APP_VERSION;
}

PackageInfo package_info() {
    return PackageInfo{
        .name = PRODUCT_NAME,
        .version = build::APP_VERSION,
        .author = "Norvanta",
        .description = "Norvanta Labels Agent desktop shell",
        .package_name = "norvanta-label-agent-desktop",
    };
}

framework::AppConfig app_config() {
    framework::AppConfig config;
    config.identity = {
        .product_name = std::string(PRODUCT_NAME),
        .version = std::string(build::APP_VERSION),
        .identifier = std::string(IDENTIFIER),
    };
    config.main_window = std::string(MAIN_WINDOW_LABEL);
    config.windows.push_back(framework::WindowDefinition{
        .label = std::string(MAIN_WINDOW_LABEL),
        .title = std::string(PRODUCT_NAME),
        .width = 560,
        .height = 720,
        .page = "index.html",
        .resizable = true,
        .create_at_startup = true,
    });
    config.scheme = std::string(build::PAGE_SCHEME);
    config.host = std::string(build::PAGE_HOST);
    if (!build::DEV_SERVER_URL.empty()) config.dev_server_url = std::string(build::DEV_SERVER_URL);
    config.icon_rgba = app_icon_rgba();
    config.icon_size = APP_ICON_SIZE;
    config.window_class = ascii(kShellWindowClass);
    config.quit_message = ascii(kShellQuitMessage);
    config.content_security_policy = std::string(PAGE_CONTENT_SECURITY_POLICY);
    return config;
}

updater::UpdaterSettings updater_settings() {
    // The build settles all of them: the endpoint and key are deployment settings, the install
    // mode a build setting, the rest the platform choice.
    return updater::built_in_settings();
}

framework::AccessPolicy access_policy() {
    framework::AccessPolicy policy;
    for (const auto& [group, operation] : GRANTED) {
        policy.granted[std::string(group)].insert(std::string(operation));
    }
    return policy;
}

framework::AppContext make_app_context() {
    return framework::AppContext{
        .config = app_config(),
        .assets = &embedded_assets(),
        .policy = access_policy(),
    };
}

}  // namespace norvanta::config
