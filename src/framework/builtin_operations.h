// The operations the framework itself offers the page, before any extension adds its own.
#pragma once

#include <functional>
#include <string>

#include "framework/bridge.h"
#include "os/error.h"

namespace norvanta::framework {

struct BuiltinHooks {
    std::string version;                // "application.version"
    std::function<void()> show_window;  // "windows.show": the main window
    std::function<void()> hide_window;  // "windows.hide": the main window
    // "page.report_state" {state, busy}: what the main window's page reports of itself. The
    // error is the reason the report was refused.
    std::function<Status(const nlohmann::json& state, bool busy)> report_state;
    // "page.take_state": the state last reported before a release, handed over once; null
    // when there is none.
    std::function<nlohmann::json()> take_state;
};

// Adds "application.version", "resources.close" (over the bridge's resource table),
// "windows.show", "windows.hide", "page.report_state" and "page.take_state". Window visibility is the shell's business: the access
// policy does not grant those two to the page.
void add_builtin_operations(Bridge& bridge, BuiltinHooks hooks);

}  // namespace norvanta::framework
