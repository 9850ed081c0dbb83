// The agent's settings, kept as a JSON file in its data directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/error.h"

namespace norvanta::refagent {

struct AgentConfig {
    std::string agent_name = "Norvanta Label Agent";
    // Kept and shown for the label server's sake; the agent serves on the port its environment
    // names, whatever is saved here.
    int agent_port = 49210;
    std::string label_server = "https://labels.norvanta.example";
    // The CUPS server to ask for printers: a host name or a domain socket path; empty means the
    // system's default server.
    std::string cups_path;
    std::string loglevel = "info";
    std::string velkor_issuer = "https://auth.norvanta.example";
    std::string velkor_app_id = "norvanta-label-agent";
    std::string velkor_client_id;
    std::string velkor_client_secret;
    int job_retention_days = 30;
    int log_retention_days = 14;
};

// The configuration as the API and the file show it; `version` is added when not empty.
[[nodiscard]] nlohmann::ordered_json config_to_json(const AgentConfig& config,
                                                    std::string_view version = {});

// `base` with the members of `changes` applied. Every member present is checked: texts must be
// texts, `agent_port` a port number (or its decimal text; empty or 0 for the default), `loglevel`
// one of the four levels (empty for "info"), `label_server` empty or an http(s) address, the
// retention periods whole days from 1 to 3650. Unknown members are ignored. The first bad
// member gives an error text and nothing is applied.
[[nodiscard]] Result<AgentConfig> apply_config_changes(AgentConfig base,
                                                       const nlohmann::json& changes);

// The configuration file with its lock. A file that cannot be read as a configuration is kept
// aside (renamed with a ".broken" suffix) and the defaults are used, so nothing the user wrote is
// overwritten.
class ConfigStore {
  public:
    explicit ConfigStore(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the file; returns a note for the log when it had to be set aside, else empty.
    [[nodiscard]] Result<std::string> load();
    [[nodiscard]] AgentConfig get() const;
    // Writes the file atomically (owner-only: it holds the client secret) and keeps the value.
    [[nodiscard]] Status save(const AgentConfig& config);

  private:
    std::filesystem::path file_;
    AgentConfig config_;
    mutable std::mutex mutex_;
};

}  // namespace norvanta::refagent
