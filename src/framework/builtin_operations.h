// The operations the framework itself offers the page, before any extension adds its own.
#pragma once

#include <functional>
#include <string>

#include "framework/bridge.h"

namespace norvanta::framework {

struct BuiltinHooks {
    std::string version;                // "application.version"
    std::function<void()> show_window;  // "windows.show": the main window
    std::function<void()> hide_window;  // "windows.hide": the main window
};

// Adds "application.version", "resources.close" (over the bridge's resource table),
// "windows.show" and "windows.hide". Window visibility is the shell's business: the access
// policy does not grant those two to the page.
void add_builtin_operations(Bridge& bridge, BuiltinHooks hooks);

}  // namespace norvanta::framework
