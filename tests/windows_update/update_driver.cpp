// Drives the updater's three operations the way the page does through the shell, for the update
// tests under Wine, where the shell itself cannot show its page (no WebView2 runtime):
//
//   update_driver <endpoint> <public key> <running version>
//
// It checks the endpoint for a release newer than the running version, downloads it, verifies
// its signature with the key and starts its installer; then it ends at once with code 0, as the
// shell does once the installer runs. The build's own settings supply everything else (target,
// architecture, installer kind, install mode). Each step prints one line; a failure prints
// "error: <the updater's text>" and ends with code 1, "no update" ends with code 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/process.h"
#include "updater/install.h"
#include "updater/updater.h"

namespace {

using namespace norvanta;

// The page's limits for the check and the download.
constexpr std::chrono::milliseconds CHECK_TIMEOUT{30'000};
constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{600'000};

int failed(const std::string& text) {
    std::printf("error: %s\n", text.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: update_driver <endpoint> <public key> <running version>\n", stderr);
        return 2;
    }
    updater::UpdaterSettings settings = updater::built_in_settings();
    settings.endpoints = {argv[1]};
    settings.pubkey = argv[2];

    auto found = updater::check_for_update(settings, argv[3], CHECK_TIMEOUT);
    if (!found) return failed(found.error());
    if (!*found) {
        std::puts("no update");
        return 3;
    }
    const updater::Update& update = **found;
    std::printf("update %s\n", update.version.c_str());
    std::fflush(stdout);

    std::uint64_t received = 0;
    updater::DownloadEvents events;
    events.progress = [&received](std::size_t chunk) { received += chunk; };
    auto bytes = updater::download_update(settings, update, DOWNLOAD_TIMEOUT, events);
    if (!bytes) return failed(bytes.error());
    std::printf("verified %llu bytes\n", static_cast<unsigned long long>(received));
    std::fflush(stdout);

    auto kind = updater::installer_kind_from_bundle_type(settings.bundle_type);
    if (!kind) return failed("this build names no installer kind");
    // As the shell fills it: no launch arguments, since the shell takes none.
    updater::InstallContext context;
    context.kind = *kind;
    context.shell_pid = os::current_process_id();
    context.launch = updater::system_launcher();
    context.mode = settings.install_mode;
    if (const char* system_root = std::getenv("SYSTEMROOT")) context.system_root = system_root;
    if (auto started = updater::start_installer(*bytes, context); !started) {
        return failed(started.error());
    }
    std::puts("installer started");
    std::fflush(stdout);
    return 0;
}
