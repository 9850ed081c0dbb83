// The agent's HTTP API on the loopback interface.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "paths.h"

namespace httplib {
class Server;
}

namespace norvanta::refagent {

class AgentLog;
class ConfigStore;
class JobStore;
class PrinterStore;
class MaintenanceHistory;
class PairingRequest;

// Everything the request handlers work on. The stores lock themselves; handlers run on the
// server's worker threads.
struct AgentContext {
    AgentPaths paths;
    std::string version;
    AgentLog& log;
    ConfigStore& config;
    JobStore& jobs;
    PrinterStore& printers;
    MaintenanceHistory& maintenance;
    PairingRequest& pairing;
    std::chrono::steady_clock::time_point started;
    // Ends serving after the current answer and starts the agent again in the same process.
    std::function<void()> request_restart;
};

// The only origins whose pages may call the API: the desktop shell's dashboard, served from its
// own scheme on Linux and from a virtual host name over plain HTTP in the Windows web view.
inline constexpr const char* PAGE_ORIGIN = "norvanta://localhost";
inline constexpr const char* WINDOWS_PAGE_ORIGIN = "http://norvanta.localhost";

// True for exactly one of the two origins above.
[[nodiscard]] bool is_page_origin(std::string_view origin);

// Registers every route, the origin check with its CORS answers, the request log and the
// error bodies.
void install_routes(httplib::Server& server, AgentContext& context);

}  // namespace norvanta::refagent
