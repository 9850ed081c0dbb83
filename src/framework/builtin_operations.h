// The operations the framework itself offers the page, before any extension adds its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "framework/bridge.h"
#include "os/error.h"

namespace norvanta::framework {

// The largest page state the shell keeps: room for the view, the selection, the scroll positions
// and the settings fields, and a bound on what a page can make the shell hold.
inline constexpr std::size_t MAX_PAGE_STATE = 64 * 1024;

struct BuiltinHooks {
    std::string version;                // "application.version"
    std::function<void()> show_window;  // "windows.show": the main window
    std::function<void()> hide_window;  // "windows.hide": the main window
    // "page.report_state" {state, busy}: what the main window's page reports of itself, the
    // state as its JSON text (empty when none came), at most MAX_PAGE_STATE bytes. The error is
    // the reason the report was refused.
    std::function<Status(std::string state, bool busy)> report_state;
    // "page.take_state": the state last reported before a release, handed over once; null
    // when there is none.
    std::function<nlohmann::json()> take_state;
};

// Adds "application.version", "resources.close" (over the bridge's resource table),
// "windows.show", "windows.hide", "page.report_state" and "page.take_state". Window visibility is
// the shell's business: the access policy does not grant those two to the page.
void add_builtin_operations(Bridge& bridge, BuiltinHooks hooks);

}  // namespace norvanta::framework
