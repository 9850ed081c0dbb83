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
    // The web views of live windows, oldest first: an automation session drives the first.
    std::vector<WebKitWebView*> views;
    bool loop_running = false;
};

// The one backend state of the process. UI thread.
[[nodiscard]] State& state();

// Test builds only: lets a WebDriver session drive the views of `context`. Nothing otherwise.
void allow_automation(WebKitWebContext* context);

// Serves `scheme` in `context` through Hooks::serve. Any web context, once per scheme.
void register_scheme_handler(WebKitWebContext* context, const std::string& scheme);

// Serves the application's scheme in `context`, as a secure, CORS-enabled origin. Called for
// every context the backend makes.
void register_scheme(WebKitWebContext* context);

// A web context of its own for one view, with the scheme and (test builds) automation. The
// caller owns the reference; dropping it after the view ends the engine's processes.
[[nodiscard]] WebKitWebContext* new_web_context();

}  // namespace norvanta::framework::backend::gtk
