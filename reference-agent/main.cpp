// norvanta-agent: the reference label agent. Serves the dashboard's API on 127.0.0.1 at the port
// in NORVANTA_FRONTEND_PORT and keeps its files under the folders its environment names.
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_store.h"
#include "files.h"
#include "jobs.h"
#include "log.h"
#include "maintenance.h"
#include "pairing.h"
#include "paths.h"
#include "platform.h"
#include "printers.h"
#include "routes.h"

namespace {

using namespace norvanta::refagent;
namespace fs = std::filesystem;

// How long a fresh image keeps trying to bind, e.g. while a port is briefly still held.
constexpr auto BIND_RETRY_TIME = std::chrono::seconds(10);
constexpr auto BIND_RETRY_STEP = std::chrono::milliseconds(100);

// The bundle's version from the version.json beside the executable, so a bundle reports what its
// version file says; the built-in version otherwise.
std::string bundle_version() {
    if (auto exe = executable_path()) {
        auto text = read_whole_file(exe->parent_path() / "version.json");
        if (text) {
            auto doc = nlohmann::json::parse(*text, nullptr, false);
            if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
                return doc["version"].get<std::string>();
            }
        }
    }
    return NORVANTA_AGENT_VERSION;
}

bool bind_with_retry(httplib::Server& server, std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + BIND_RETRY_TIME;
    while (!server.bind_to_port("127.0.0.1", port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(BIND_RETRY_STEP);
    }
    return true;
}

// One life of the agent, from reading its settings to the end of serving. Returns the exit code,
// or nothing when a settings save asked for a restart and this process is to start over.
std::optional<int> run_agent(char** argv) {
    auto port = parse_frontend_port(std::getenv("NORVANTA_FRONTEND_PORT"));
    if (!port) {
        std::fprintf(stderr, "norvanta-agent: %s\n", port.error().c_str());
        return 2;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    AgentPaths paths = resolve_agent_paths([](const char* name) { return std::getenv(name); },
                                           ec ? fs::path(".") : cwd);
    if (auto made = create_agent_directories(paths); !made) {
        std::fprintf(stderr, "norvanta-agent: %s\n", made.error().c_str());
        return 1;
    }

    AgentLog log(paths.logs_dir());
    std::string version = bundle_version();

    ConfigStore config(paths.config_file());
    if (auto loaded = config.load(); !loaded) {
        log.write(LogLevel::error, loaded.error());
        std::fprintf(stderr, "norvanta-agent: %s\n", loaded.error().c_str());
        return 1;
    } else if (!loaded->empty()) {
        log.write(LogLevel::warn, *loaded);
    }
    log.set_level(parse_log_level(config.get().loglevel).value_or(LogLevel::info));

    JobStore jobs(paths);
    if (auto loaded = jobs.load_or_create_demo(std::chrono::system_clock::now()); !loaded) {
        log.write(LogLevel::error, loaded.error());
        std::fprintf(stderr, "norvanta-agent: %s\n", loaded.error().c_str());
        return 1;
    } else if (!loaded->empty()) {
        log.write(LogLevel::warn, *loaded);
    }
    MaintenanceHistory maintenance(paths.maintenance_file());
    maintenance.load();
    PrinterStore printers;
    PairingRequest pairing;

    httplib::Server server;
    server.set_socket_options(
        [](auto sock) { prepare_listening_socket(static_cast<std::intptr_t>(sock)); });
    // One request per connection: the shell's health probe reads until the connection closes,
    // and no idle connection can hold up a restart.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(1024 * 1024);

    std::atomic<bool> restart{false};
    AgentContext context{
        .paths = paths,
        .version = version,
        .log = log,
        .config = config,
        .jobs = jobs,
        .printers = printers,
        .maintenance = maintenance,
        .pairing = pairing,
        .started = std::chrono::steady_clock::now(),
        .request_restart =
            [&] {
                if (!restart.exchange(true)) server.stop();
            },
    };
    install_routes(server, context);

    if (!bind_with_retry(server, *port)) {
        std::string message = "Could not listen on 127.0.0.1:" + std::to_string(*port) + ": " +
                              system_message(last_socket_error());
        log.write(LogLevel::error, message);
        std::fprintf(stderr, "norvanta-agent: %s\n", message.c_str());
        return 1;
    }
    log.write(LogLevel::info, "Agent " + version +
                                  " serving on 127.0.0.1:" + std::to_string(*port) + " (pid " +
                                  std::to_string(current_process_id()) + ")");
    server.listen_after_bind();

    if (restart) {
        log.write(LogLevel::info, "Restarting");
        if (norvanta::Status restarted = restart_in_place(argv); !restarted) {
            log.write(LogLevel::error, "Restart failed: " + restarted.error());
            return 1;
        }
        return std::nullopt;
    }
    return 0;
}

}  // namespace

int main(int, char** argv) {
    prepare_process();
    while (true) {
        if (std::optional<int> code = run_agent(argv)) return *code;
    }
}
