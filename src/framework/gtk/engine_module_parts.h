// What the web engine module's own files share. Inside the module only.
#pragma once

#include <webkit2/webkit2.h>

#include "framework/gtk/web_engine_module.h"

namespace norvanta::framework::backend::gtk {

// Serves `host.scheme` in `context` through host.serve. Any web context, once per scheme;
// `host` outlives every context.
void register_scheme_handler(WebKitWebContext* context, const EngineHost& host);

}  // namespace norvanta::framework::backend::gtk
