// Starting installer programs through the OS layer's process launcher.
#include "os/process.h"
#include "updater/install.h"

namespace norvanta::updater {

Launcher system_launcher() {
    return [](const CommandLine& line) -> Status {
        os::LaunchOptions options;
        options.program = line.program;
        options.args = line.args;
        options.search_path = line.program.find('/') == std::string::npos;
        auto process = os::launch(options);
        if (!process) return std::unexpected(process.error());
        // The installer outlives the shell; its handle is dropped without stopping it.
        process->release();
        return {};
    };
}

}  // namespace norvanta::updater
