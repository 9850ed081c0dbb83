// The `updater` extension: the page's check, download and install operations.
#pragma once

#include "framework/extension.h"
#include "updater/updater.h"

namespace norvanta::updater {

// The extension to register with the application builder, like any other: its init adds the
// page's updater operations with these settings, against the configured application version.
[[nodiscard]] framework::Extension updater_extension(UpdaterSettings settings);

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
