// What the GTK backend's files share: the toolkit state made by backend::start().
#pragma once

#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/gtk/web_engine_module.h"

namespace norvanta::framework::backend::gtk {

struct State {
    Settings settings;
    Hooks hooks;
    bool loop_running = false;
};

// The one backend state of the process. UI thread.
[[nodiscard]] State& state();

// Opens the web engine module's file, so that a later web_engine() loads the build this program
// started with. At start; again does nothing.
void open_engine_module();

// The web engine, its module loaded at the first call. The error says why there is none; it is
// the same at every later call. UI thread.
[[nodiscard]] Result<WebEngine*> web_engine();

}  // namespace norvanta::framework::backend::gtk
