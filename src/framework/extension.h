// What an extension of the framework receives when the application is built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/bridge.h"
#include "os/error.h"

namespace norvanta::framework {

// Valid while the extension's init runs; the references stay valid for the life of the App.
struct ExtensionContext {
    Bridge& bridge;           // add_operation(group, operation, handler); resources()
    const AppConfig& config;  // identity
    // Ends the process with the code: the loop is asked to end. UI thread.
    std::function<void(int code)> exit_process;
    // Starts a new copy of this program, then ends this one with code 0. UI thread.
    std::function<Status()> restart_process;
    // The arguments of a new copy of this program started in this one's place. UI thread.
    std::function<std::vector<std::string>()> restart_arguments;
    // Writes one line to the application's own log; empty when it keeps none. Any thread.
    std::function<void(std::string_view line)> log;
};

// The `process` extension: "process.exit" {code} and "process.restart".
[[nodiscard]] Extension process_extension();

}  // namespace norvanta::framework
