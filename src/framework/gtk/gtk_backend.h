// What the GTK backend's files share: the toolkit state made by backend::start().
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "framework/backend.h"

namespace norvanta::framework::backend::gtk {

struct State {
    Settings settings;
    Hooks hooks;
    WebKitWebContext* web_context = nullptr;
    // The web views of live windows, oldest first: an automation session drives the first.
    std::vector<WebKitWebView*> views;
    bool loop_running = false;
};

// The one backend state of the process. UI thread.
[[nodiscard]] State& state();

// Serves `scheme` in `context` through Hooks::serve. Any web context, once per scheme.
void register_scheme_handler(WebKitWebContext* context, const std::string& scheme);

// Test builds only: lets a WebDriver session drive the windows' views. Nothing otherwise.
void allow_automation();

}  // namespace norvanta::framework::backend::gtk
