// The `updater` extension: the page's check, download and install operations.
#pragma once

#include "framework/app.h"
#include "framework/extension.h"
#include "framework/updater/updater.h"

namespace norvanta::updater {

// {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}: this build's
// settings in the form of the configuration's `updater` entry.
[[nodiscard]] nlohmann::json built_in_extension_settings();

// The settings in force: the configuration's `updater` entry over this build's settings. The
// installer kind, target, architecture and extra CA always come from the build.
[[nodiscard]] Result<UpdaterSettings> settings_from_config(const nlohmann::json& entry);

// The extension to register with the application builder; its init is
// framework::register_updater_operations.
[[nodiscard]] framework::Extension updater_extension();

// How the install step starts installers and who the installer waits for. Tests replace it.
struct InstallHooks {
    Launcher launch;    // empty: the system launcher
    int shell_pid = 0;  // 0: this process
    std::filesystem::path temp_base;
};

// Registers "updater.check", "updater.download", "updater.install" and
// "updater.download_and_install" on `context.bridge`, with these settings and version. Update
// handles live in the bridge's resource table, so "resources.close" frees them and their bytes.
// Network work and installer preparation run on worker threads; the UI thread never waits.
void register_updater_operations(framework::ExtensionContext& context, UpdaterSettings settings,
                                 std::string current_version, InstallHooks hooks = {});

}  // namespace norvanta::updater
