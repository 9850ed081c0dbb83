// Test bundles holding the fake agent, whose behaviour the bundle's version.json chooses.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "agent/bundle.h"
#include "support/temp_dir.h"

namespace norvanta::test {

struct FakeAgent {
    std::string mode = "answer";  // answer, late, never, silent, wrong-product, exit
    int delay_ms = 0;
    std::filesystem::path record;         // where it writes pid, working directory and environment
    int exit_code = 3;                    // for "exit"
    std::filesystem::path helper_record;  // for "helper": the helper's own record
};

// Writes a bundle: the fake agent as the agent executable, a version.json with `version` (none
// when nullopt) and the fake's behaviour, and an updater when `with_updater`.
inline void make_fake_bundle(const std::filesystem::path& dir, std::optional<std::string> version,
                             const FakeAgent& fake, bool with_updater = true) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::copy_file(NORVANTA_FAKE_AGENT, dir / agent::AGENT_EXECUTABLE,
                  fs::copy_options::overwrite_existing);
    nlohmann::json behaviour{
        {"mode", fake.mode}, {"delay_ms", fake.delay_ms}, {"exit_code", fake.exit_code}};
    if (!fake.record.empty()) behaviour["record"] = fake.record.string();
    if (!fake.helper_record.empty()) behaviour["helper_record"] = fake.helper_record.string();
    nlohmann::json document{{"fake", behaviour}};
    if (version) document["version"] = *version;
    write_file(dir / agent::VERSION_FILE, document.dump());
    if (with_updater) {
        write_file(dir / agent::UPDATER_EXECUTABLE, "updater of " + version.value_or("?"));
        fs::permissions(dir / agent::UPDATER_EXECUTABLE,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    }
}

// What a fake agent recorded about itself.
struct AgentRecord {
    int pid = 0;
    std::string cwd;
    std::map<std::string, std::string> env;
};

inline std::optional<AgentRecord> read_record(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    std::istringstream in(read_file(file));
    AgentRecord record;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("pid=")) {
            record.pid = std::stoi(line.substr(4));
        } else if (line.starts_with("cwd=")) {
            record.cwd = line.substr(4);
        } else if (line.starts_with("env:")) {
            auto eq = line.find('=');
            if (eq != std::string::npos) record.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
    }
    return record;
}

}  // namespace norvanta::test
