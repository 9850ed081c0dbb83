// The `updater` extension: the page's check, download and install operations.
#pragma once

#include <functional>

#include "framework/extension.h"
#include "updater/updater.h"

namespace norvanta::updater {

struct UpdaterState;

// The automatic update check (at start and every 12 hours), run by whoever is there: the shell
// while no page exists, the page otherwise. One check at a time; the shell's result is kept
// and handed to the next page, which then shows it without checking again.
class AutomaticChecks {
  public:
    // The shell's turn: starts a silent check on a worker unless one runs already. Any thread.
    void run_for_shell();
    // Called by the extension's init. Until then run_for_shell() does nothing.
    void attach(std::shared_ptr<UpdaterState> state) { state_ = std::move(state); }

  private:
    std::shared_ptr<UpdaterState> state_;
};

// How the install step starts installers, who the installer waits for, and how the application
// ends for it. Tests replace the first three.
struct InstallHooks {
    Launcher launch;    // empty: the system launcher
    int shell_pid = 0;  // 0: this process
    std::filesystem::path temp_base;
    // Ends the application once its installer runs, on the UI thread; empty: it ends with code
    // 0 at once. The shell ends as on "Quit", taking its agent along: an installer that does not
    // close the shell itself (msiexec) would otherwise leave the old agent running, and the new
    // shell would keep that one instead of promoting its own.
    std::function<void()> leave;
};

// The extension to register with the application builder, like any other: its init adds the
// page's updater operations with these settings, against the configured application version.
// `automatic`, when given, is where the shell runs its own automatic checks.
[[nodiscard]] framework::Extension updater_extension(
    UpdaterSettings settings, std::shared_ptr<AutomaticChecks> automatic = nullptr,
    InstallHooks hooks = {});

// Registers "updater.check", "updater.automatic_check", "updater.download", "updater.install"
// and "updater.download_and_install" on `context.bridge`, with these settings and version. Update
// handles live in the bridge's resource table, so "resources.close" frees them and their bytes.
// Network work and installer preparation run on worker threads; the UI thread never waits.
// "updater.automatic_check" answers {update, checkedAt}: the result the shell kept when it has
// one the page has not seen, else a kept result younger than `automatic_interval`, else a new
// check's. Returns what the shell's automatic checks go through.
std::shared_ptr<UpdaterState> register_updater_operations(
    framework::ExtensionContext& context, UpdaterSettings settings, std::string current_version,
    InstallHooks hooks = {}, std::chrono::milliseconds automatic_interval = std::chrono::hours(12));

}  // namespace norvanta::updater
