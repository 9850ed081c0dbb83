// Which web engine renders the page, for the support report. Part of the backend interface.
#pragma once

#include <string>

namespace norvanta::framework {

// The engine's name and version, e.g. "WebKitGTK 2.50.1" or "WebView2 runtime 120.0.2210.91",
// or a line saying that the engine is missing. Any thread; starts nothing.
[[nodiscard]] std::string web_engine_description();

}  // namespace norvanta::framework
