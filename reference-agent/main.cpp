// norvanta-agent: the reference label agent. Serves the dashboard's API on 127.0.0.1 at the port
// in NORVANTA_FRONTEND_PORT and keeps its files under the folders its environment names.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "printers.h"
#include "routes.h"

extern char** environ;

namespace {

using namespace norvanta::refagent;
namespace fs = std::filesystem;

// How long a fresh image keeps trying to bind, e.g. while a port is briefly still held.
constexpr auto BIND_RETRY_TIME = std::chrono::seconds(10);
constexpr auto BIND_RETRY_STEP = std::chrono::milliseconds(100);

// The bundle's version from the version.json beside the executable, so a bundle reports what its
// version file says; the built-in version otherwise.
std::string bundle_version() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto text = read_whole_file(exe.parent_path() / "version.json");
        if (text) {
            auto doc = nlohmann::json::parse(*text, nullptr, false);
            if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
                return doc["version"].get<std::string>();
            }
        }
    }
    return NORVANTA_AGENT_VERSION;
}

// The listening socket must not survive the re-exec on restart, or the new image could not bind.
void listening_socket_options(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

bool bind_with_retry(httplib::Server& server, std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + BIND_RETRY_TIME;
    while (!server.bind_to_port("127.0.0.1", port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(BIND_RETRY_STEP);
    }
    return true;
}

// Replaces the process image with a fresh start of the same program: same pid, so whoever holds
// the process still names the agent.
[[noreturn]] void reexec(char** argv, AgentLog& log) {
    // Connections accepted by the old image are of no use to the new one.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve("/proc/self/exe", argv, environ);
    log.write(LogLevel::error, "Restart failed: " + errno_text(errno));
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    std::signal(SIGPIPE, SIG_IGN);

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
    server.set_socket_options(listening_socket_options);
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
        std::string message =
            "Could not listen on 127.0.0.1:" + std::to_string(*port) + ": " + errno_text(errno);
        log.write(LogLevel::error, message);
        std::fprintf(stderr, "norvanta-agent: %s\n", message.c_str());
        return 1;
    }
    log.write(LogLevel::info, "Agent " + version +
                                  " serving on 127.0.0.1:" + std::to_string(*port) + " (pid " +
                                  std::to_string(::getpid()) + ")");
    server.listen_after_bind();

    if (restart) {
        log.write(LogLevel::info, "Restarting");
        reexec(argv, log);
    }
    return 0;
}
